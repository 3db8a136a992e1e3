#!/usr/bin/python3
"""Generates the remote session's calls from CvxRemoteCalls.txt.

Usage: CvxRemoteCalls.py TABLE OUTDIR. Writes OUTDIR/CvxRemoteCalls.h (the
request codes, the request methods' declarations, the flat functions'
forwarding), OUTDIR/CvxRemoteCalls.cpp (the methods of the rows whose
fields the table gives) and OUTDIR/CvxRemoteDispatch.cpp (the server's side
of the same rows). A file whose text stays the same is not rewritten,
so nothing rebuilds for nothing. The kinds of fields and replies are
described at the top of the table.
"""
import re
import sys
from pathlib import Path

VIA = {"Sess": "RemoteOfSession", "Rltn": "RemoteOfRelation", "Table": "RemoteOfTable", "Stmt": "RemoteOfStatement"}

# Plain request fields: how the client writes the value, and the type and
# formatter call the server reads it with.
SCALAR = {
    "tbl": ("F.WriteInt16(ServerTableHdl({}))", "int16_t", "In.ReadInt16()"),
    "rltn": ("F.WriteInt16(ServerRltnHdl({}))", "int16_t", "In.ReadInt16()"),
    "index": ("F.WriteInt16(ServerTableHdl({}))", "int16_t",
              "static_cast<int16_t>((ConnectionSess - 1) * 256 + In.ReadInt16() % 256)"),
    "i16": ("F.WriteInt16({})", "int16_t", "In.ReadInt16()"),
    "i32": ("F.WriteInt32({})", "int32_t", "In.ReadInt32()"),
    "word": ("F.WriteWord({})", "uint16_t", "In.ReadWord()"),
    "flag": ("F.WriteWord({} ? 1 : 0)", "uint16_t", "In.ReadWord()"),
    "byte": ("F.WriteByte({})", "uint8_t", "In.ReadByte()"),
    "bool": ("F.WriteBool({})", "bool", "In.ReadBool()"),
}
TEXT = {
    "zt": ("F.WriteZTWideString({})", "std::u16string", "In.GetPWideChar()", "TCvxChar"),
    "lp": ("F.WriteLPWideString({})", "std::u16string", "In.ReadWideString()", "TCvxChar"),
    "ansi": ("F.WriteLPAnsiString({})", "std::string", "In.ReadAnsiString()", "char"),
}
# Request items and the number of words after the kind.
FIELD_ARITY = dict({k: 1 for k in list(SCALAR) + list(TEXT)}, sess=0, data=2, rec=2, list=3, image=1, i16s=2, hdls=2,
                   tbls=2, need=2, let=2, do=1, check=2, room=1, fixed=2)
REPLY_ARITY = {"fails": 1, "invalid": 1, "text": 2, "zt": 2, "units": 2, "out": 2, "rec": 2, "image": 1, "sized": 1, "lp": 1, "data": 2,
               "i32s": 2, "raw": 2, "messages": 2, "tokens": 3, "clear": 1, "keep": 2, "progress": 2, "ok:": 0, "found:": 0}
RESULT = {"i16": "int16_t", "i32": "int32_t", "rltn": "int16_t", "tbl": "int16_t"}
# Record fields: the formatter's value kind of each.
NUMBER = {"i16": ("Int16", "int16_t"), "i32": ("Int32", "int32_t"), "i64": ("Int64", "int64_t"),
          "word": ("Word", "uint16_t"), "byte": ("Byte", "uint8_t")}
OUT = {"i16": "Int16", "i32": "Int32", "word": "Word", "bool": "Bool"}


def split_outside(text, sep):
    """Splits on sep where it stands outside braces."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        depth += ch == "{"
        depth -= ch == "}"
        if ch == sep and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    return parts + [cur]


def words(text):
    return [w for w in split_outside(text.strip(), " ") if w]


def arg(word):
    """A word Name{expression}: the name the server knows and what the client
    sends; {expression} alone, or Name alone, is both."""
    m = re.fullmatch(r"(\w*)\{(.*)\}", word)
    if m:
        return m.group(1), m.group(2)
    return word, word


def items(ws, arity, number, what):
    out, i = [], 0
    while i < len(ws):
        kind = ws[i]
        if kind not in arity:
            raise SystemExit(f"line {number}: {what} kind {kind!r}")
        n = arity[kind]
        if len(ws[i + 1:i + 1 + n]) != n:
            raise SystemExit(f"line {number}: {what} {kind!r} wants {n} words")
        out.append([kind] + ws[i + 1:i + 1 + n])
        i += 1 + n
    return out


class Record:
    def __init__(self, line, number):
        head, fields = line.split(":", 1)
        _, self.name, self.type = head.split()
        self.fields = [f.split() for f in fields.split(",") if f.strip()]
        for f in self.fields:
            if len(f) != 2 or (f[0] not in NUMBER and f[0] not in ("zt", "lp", "bool", "names")):
                raise SystemExit(f"line {number}: record field {' '.join(f)!r}")

    def write(self, fmt, obj):
        out = []
        for kind, name in self.fields:
            e = f"{obj}.{name}"
            if kind in NUMBER:
                out.append(f"{fmt}.Write{NUMBER[kind][0]}(static_cast<{NUMBER[kind][1]}>({e}));")
            elif kind == "bool":
                out.append(f"{fmt}.WriteBool({e} != 0);")
            elif kind == "zt":
                out.append(f"{fmt}.WriteZTWideString(FieldText({e}).c_str());")
            elif kind == "lp":
                out.append(f"{fmt}.WriteLPString(FieldText({e}));")
            else:
                out.append(f"{fmt}.WriteZTWideString(CvxRemoteImage::NamesText({e}).c_str());")
        return out

    def read(self, fmt, obj, server):
        out = []
        for kind, name in self.fields:
            e = f"{obj}.{name}"
            if kind in NUMBER:
                out.append(f"{e} = static_cast<decltype({e})>({fmt}.Read{NUMBER[kind][0]}());")
            elif kind == "bool":
                out.append(f"{e} = static_cast<decltype({e})>({fmt}.ReadBool());")
            elif kind == "names":
                out.append(f"CvxRemoteImage::SetNames({e}, {fmt}.GetPWideChar());")
            elif server:
                read = "GetPWideChar" if kind == "zt" else "ReadWideString"
                out.append(f"SetField({e}, {fmt}.{read}());")
            else:
                read = "ReadZTWideString" if kind == "zt" else "ReadLPWideString"
                out.append(f"{fmt}.{read}({e}, static_cast<int32_t>(std::size({e})) - 1);")
        return out


class Row:
    def __init__(self, line, number, records):
        cols = [c.strip() for c in split_outside(line, "|")]
        if len(cols) < 5:
            raise SystemExit(f"line {number}: {len(cols)} columns, at least 5 wanted")
        cols += [""] * (8 - len(cols))
        self.code, self.name, via, self.method, fields, reply, self.forward, self.serve = cols[:8]
        self.number = number
        self.records = records
        self.via = via.split() if via != "-" else None
        self.fields = None
        if fields != "hand":
            self.fields = []
            for f in split_outside(fields, ","):
                if f.strip() and f.strip() != "-":
                    item = items(words(f), FIELD_ARITY, number, "field")
                    if len(item) != 1:
                        raise SystemExit(f"line {number}: field {f.strip()!r} is more than one")
                    self.fields += item
        self.params = ""
        self.method_name = self.name
        if self.method != "-":
            m = re.fullmatch(r"([\w:]+)(?:\s+(\w+))?\((.*)\)", self.method)
            if not m:
                raise SystemExit(f"line {number}: method {self.method!r} is no result [name](parameters)")
            self.result, self.params = m.group(1), m.group(3)
            self.method_name = m.group(2) or self.name
        rw = words(reply)
        self.reply = rw[0] if rw else ""
        self.items = items(rw[1:], REPLY_ARITY, number, "reply")
        fails = [it for it in self.items if it[0] == "fails"]
        # A server-level request raises its text when the exchange fails, or
        # ("-") answers an empty result for any failure.
        self.fails = fails[0][1] if fails else None
        self.raises = self.fails not in (None, "-")
        if self.fields is not None:
            server_level = self.fails is not None and (
                self.result == "void" and self.reply == "i16" or self.reply == "lp" and self.result == "std::u16string")
            if not server_level and (self.reply not in RESULT or RESULT[self.reply] != self.result):
                raise SystemExit(f"line {number}: reply {self.reply!r} does not give {self.result}")
            for f in self.fields + self.items:
                if f[0] in ("rec", "list") and f[1] not in records:
                    raise SystemExit(f"line {number}: no record {f[1]!r}")

    def param_list(self):
        out = []
        for p in split_outside(self.params, ","):
            p = p.strip()
            if p:
                m = re.fullmatch(r"(.*?)([\w]+)", p)
                out.append((m.group(1).strip(), m.group(2)))
        return out

    def param_names(self):
        return [n for _, n in self.param_list()]

    def pointee(self, name):
        """The type a pointer (or reference) parameter refers to."""
        for t, n in self.param_list():
            if n == name:
                return re.sub(r"^const\s+", "", t.rstrip("*& ").strip())
        raise SystemExit(f"line {self.number}: no parameter {name!r}")


def read(table):
    rows, records = [], {}
    for number, line in enumerate(Path(table).read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if line.startswith("record "):
            r = Record(line, number)
            records[r.name] = r
        else:
            rows.append(Row(line, number, records))
    return rows


def header(rows):
    out = ["// Generated by engine/access/remote/CvxRemoteCalls.py from CvxRemoteCalls.txt: do not edit.",
           "#pragma once", "#include <cstdint>", "", "// Request codes, named after the method that sends them.",
           "namespace CvxRq {", "enum : int16_t {"]
    out += [f"  {r.name[3:]} = {r.code}," for r in rows if r.code != "-"]
    out += ["};", "}  // namespace CvxRq", "",
            "// The request methods of TCvxRemoteSession, declared in its class.",
            "#define CVX_REMOTE_REQUEST_METHODS \\"]
    decls = [f"  {r.result} {r.method_name}({r.params}){'' if r.raises else ' noexcept'};" for r in rows
             if r.method != "-"]
    out += [d + " \\" for d in decls] + ["  static_assert(true)", ""]
    out += ["// The first line of a forwarded flat function: CVX_REMOTE_FORWARD(CvxTableFirst);",
            "// returns the remote session's answer when the handle is a remote one.",
            "#define CVX_REMOTE_FORWARD(Function) CVX_REMOTE_FORWARD_##Function"]
    for r in rows:
        if not r.via:
            continue
        find = f"CvxFlatApi::{VIA[r.via[0]]}({r.via[1]})"
        value = r.forward or f"R->{r.name}({', '.join(r.param_names())})"
        test = f"TCvxRemoteSession* R = {find}" if "R->" in value else find
        out.append(f"#define CVX_REMOTE_FORWARD_{r.name} \\\n  if ({test}) return {value}")
    return "\n".join(out) + "\n"


def bytes_of(n):
    return f"2 * static_cast<int64_t>(std::max<int32_t>({n}, 0))"


def client_write(r, f):
    """The client's statements for one request item: (before the call, in the request)."""
    kind = f[0]
    if kind == "sess":
        return [], ["F.WriteInt16(FRemoteSessHdl);"]
    if kind in SCALAR:
        return [], [SCALAR[kind][0].format(arg(f[1])[1]) + ";"]
    if kind in TEXT:
        return [], [TEXT[kind][0].format(arg(f[1])[1]) + ";"]
    if kind == "need":
        return [f"if (!{f[1]}) return {f[2]};"], []
    if kind == "let":
        return [f"const auto {f[1]} = {arg(f[2])[1]};"], []
    if kind == "do":
        return [f"{arg(f[1])[1]};"], []
    if kind == "check":
        return [f"if ({arg(f[1])[1]}) return {f[2]};"], []
    if kind == "room":
        return [f"Reserve({arg(f[1])[1]});"], []
    if kind == "fixed":
        return [], []
    if kind == "data":
        return [], [f"F.WriteLPData({arg(f[1])[1]}, {arg(f[2])[1]});"]
    if kind == "rec":
        return [], ["{", f"  const auto& R_ = *{arg(f[2])[1]};"] + ["  " + w for w in r.records[f[1]].write("F", "R_")] + ["}"]
    if kind == "list":
        x, n = arg(f[2])[1], arg(f[3])[1]
        return [], ["{", f"  const int16_t N_ = {x} ? std::max<int16_t>({n}, 0) : 0;", "  F.WriteInt16(N_);",
                    "  for (int16_t i = 0; i < N_; ++i) {", f"    const auto& R_ = {x}[i];"] + \
            ["    " + w for w in r.records[f[1]].write("F", "R_")] + ["  }", "}"]
    if kind == "image":
        return [], ["{", f"  const std::vector<uint8_t> I_ = CvxRemoteImage::Encode(*{arg(f[1])[1]});",
                    "  F.WriteLPData(I_.data(), static_cast<int32_t>(I_.size()));", "}"]
    if kind in ("i16s", "hdls"):
        x, n = arg(f[1])[1], arg(f[2])[1]
        value = "ServerTableHdl(X_[i])" if kind == "hdls" else "X_[i]"
        return [], ["{", f"  const int16_t* X_ = {x};", f"  const int32_t N_ = X_ ? std::max<int32_t>({n}, 0) : 0;",
                    "  std::vector<int16_t> V_(static_cast<size_t>(N_));",
                    f"  for (int32_t i = 0; i < N_; ++i) V_[static_cast<size_t>(i)] = {value};",
                    "  const std::vector<uint8_t> I_ = CvxRemoteImage::Int16s(V_.data(), N_);", "  F.WriteInt32(N_);",
                    "  F.WriteLPData(I_.data(), static_cast<int32_t>(I_.size()));", "}"]
    if kind == "tbls":
        x, n = arg(f[1])[1], arg(f[2])[1]
        return [], ["{", f"  const int16_t N_ = {x} ? std::max<int16_t>({n}, 0) : 0;", "  F.WriteInt32(N_);",
                    f"  for (int16_t i = 0; i < N_; ++i) F.WriteInt16(ServerTableHdl({x}[i]));", "}"]
    raise SystemExit(f"line {r.number}: field kind {kind!r}")


def client_read(r, it):
    """The client's reply reading of one item: (bytes it may take, statements, after)."""
    kind = it[0]
    if kind == "ok:":
        return [], ["if (r < 0) return r;"], []
    if kind == "found:":
        return [], ["if (r <= 0) return r;"], []
    if kind == "text":
        return [bytes_of(it[2])], [f"ReadText(F, {arg(it[1])[1]}, {it[2]});"], []
    if kind == "zt":
        return [bytes_of(it[2])], [f"ReadZTText(F, {arg(it[1])[1]}, {it[2]});"], []
    if kind == "units":
        b, n = arg(it[1])[1], it[2]
        return [bytes_of(n)], [
            "{", "  const std::u16string L_ = F.ReadWideString();",
            f"  if ({b} && {n} > 0) std::copy_n(L_.data(), std::min(L_.size(), static_cast<size_t>({n})), {b});", "}"], []
    if kind == "out":
        p = it[2]
        return [], ["{", f"  const auto V_ = F.Read{OUT[it[1]]}();",
                    f"  if ({p}) *{p} = static_cast<std::remove_pointer_t<decltype({p})>>(V_);", "}"], []
    if kind == "rec":
        return [], ["{", f"  auto& R_ = *{it[2]};"] + ["  " + s for s in r.records[it[1]].read("F", "R_", False)] + ["}"], []
    if kind == "image":
        p = it[1]
        return [], ["{", f"  uint8_t I_[sizeof *{p}];", f"  CvxRemoteImage::Decode(I_, F.ReadLPData(I_, sizeof I_), *{p});",
                    "}"], []
    if kind == "sized":
        p = it[1]
        return [f"sizeof *{p} + 8"], [
            "{", f"  const int32_t S_ = std::clamp<int32_t>(F.ReadInt32(), 0, sizeof *{p});",
            f"  std::vector<uint8_t> I_(sizeof *{p});",
            f"  CvxRemoteImage::Decode(I_.data(), F.ReadLPData(I_.data(), S_), *{p});", "}"], []
    if kind == "lp":
        return [], [f"{it[1]} = F.ReadWideString();"], []
    if kind == "data":
        return [], [f"F.ReadLPData({arg(it[1])[1]}, {it[2]});"], []
    if kind == "i32s":
        b, n = it[1], it[2]
        return [], ["{", f"  std::vector<uint8_t> I_(4 * static_cast<size_t>({n}));",
                    "  const int32_t Got_ = F.ReadLPData(I_.data(), static_cast<int32_t>(I_.size()));",
                    f"  for (int32_t i = 0; i < Got_ / 4; ++i) {b}[i] = TkqMemory::ReadInt32(I_.data(), 4 * i);", "}"], []
    if kind == "tokens":
        return [f"std::max<int32_t>({it[2]}, 0)"], [f"ReadTokens(F, r, {it[1]}, {it[2]});"], []
    if kind == "clear":
        return [], [f"*{it[1]} = std::remove_pointer_t<decltype({it[1]})>{{}};"], []
    if kind == "keep":
        return [], [f"const auto Kept{it[2]}_ = {it[1]}->{it[2]};"], [f"{it[1]}->{it[2]} = Kept{it[2]}_;"]
    if kind in ("progress", "fails", "messages"):
        return [], [], []
    if kind == "raw":
        b, n = arg(it[1])[1], it[2]
        return [], [f"if (F.Stream().GetSize() - F.Stream().Position() != {n}) return CVX_REMOTE_BAD_REPLY;",
                    f"F.ReadData({b}, {n});"], []
    if kind == "invalid":
        return [], [f"if (r < 0) throw ERtlException({arg(it[1])[1]});"], []
    raise SystemExit(f"line {r.number}: reply kind {kind!r}")


def server_level(r, code, writer, reads):
    """A server-level request: the exchange's failure raises (or gives the
    empty result), the reply is read from the session's formatter."""
    failure = "kCommunicationError" if r.fails == "-" else arg(r.fails)[1]
    body = [f"CallServer({code}, {failure}, {writer});", "TCvxFormatter& F = *FFormatter;"]
    if r.reply == "lp":
        body.append("return F.ReadWideString();")
    else:
        body.append("const int16_t r = F.ReadInt16();")
        body += reads
        if r.result != "void":
            body.append("return r;")
    if r.fails != "-":
        return body
    return ["try {"] + indent(body, 2) + ["} catch (...) {", "  return {};", "}"]


def indent(lines, n):
    return [" " * n + s for s in lines]


def source(rows):
    out = ["// Generated by engine/access/remote/CvxRemoteCalls.py from CvxRemoteCalls.txt: do not edit.",
           "// The remote session's request methods: each writes its fields and reads its reply.",
           "#include <algorithm>", "#include <iterator>", "#include <type_traits>", "#include <vector>", "",
           '#include "engine/access/remote/CvxRemoteSession.h"', '#include "engine/foundation/kqMemory.h"',
           '#include "platform/os/RtlException.h"', "",
           "using namespace CvxFlatApi;", "",
           'static const char16_t* const kCommunicationError = u"Communication error";', ""]
    for r in rows:
        if r.fields is None:
            continue
        before, writes = [], []
        for f in r.fields:
            b, w = client_write(r, f)
            before += b
            writes += w
        reserve, reads, after = [], [], []
        for it in r.items:
            rs, rd, af = client_read(r, it)
            reserve += rs
            reads += rd
            after += af
        out.append(f"{r.result} TCvxRemoteSession::{r.method_name}({r.params}){'' if r.raises else ' noexcept'} {{")
        out += indent(before + ([f"Reserve({' + '.join(reserve)});"] if reserve else []), 2)
        writer = "[&](TCvxFormatter& F) {" if writes else "[](TCvxFormatter&) {"
        writer = "\n".join([writer] + indent(writes, 8) + ["      }"])
        code = f"CvxRq::{r.name[3:]}"
        if r.fails is not None:
            out += indent(server_level(r, code, writer, reads + after), 2) + ["}", ""]
            continue
        progress = [it for it in r.items if it[0] == "progress"]
        if progress:
            out.append(f"  return CallProgress({code},\n      {writer},\n      {progress[0][1]}, {progress[0][2]});")
        elif not r.items and r.reply in ("i16", "i32"):
            out.append(f"  return Call{r.reply[1:]}(\n      {code},\n      {writer});")
        else:
            ret = {"rltn": "LocalRltnHdl(r)", "tbl": "LocalTableHdl(r)"}.get(r.reply, "r")
            first = "ReadInt32" if r.reply == "i32" else "ReadInt16"
            reader = ([f"[&](TCvxFormatter& F) -> {r.result} {{", f"        const {r.result} r = F.{first}();"] +
                      indent(reads + after, 8) + [f"        return {ret};", "      }"])
            raw = [it for it in r.items if it[0] == "raw"]
            messages = [it for it in r.items if it[0] == "messages"]
            size = 4 if r.reply == "i32" else 2
            expected = f", {size} + {raw[0][2]}" if raw else f", {size}" if messages else ""
            call = f"Call<{r.result}>(\n      {code},\n      {writer},\n      " + "\n".join(reader) + expected + ")"
            if not messages:
                out.append(f"  return {call};")
            else:
                b, n = arg(messages[0][1])[1], messages[0][2]
                out += [f"  const {r.result} r = {call};", "  if (r < 0) return r;", "  uint8_t Length_[4];",
                        "  if (const int32_t Got = ReceiveRaw(Length_, 4); Got < 0) return Got;",
                        f"  if (const int32_t Got = ReceiveRaw({b}, {b} ? std::max<int32_t>({n}, 0) : 0); Got < 0) return Got;",
                        "  return r;"]
        out += ["}", ""]
    return "\n".join(out)


def server_fields(r, reply_names):
    """The server's reads of the request's fields into locals named after the parameters."""
    out = []
    for f in r.fields:
        kind = f[0]
        if kind == "sess":
            out.append("const int16_t SessHdl = In.ReadInt16();")
            continue
        if kind in ("need", "let", "do", "check", "room"):
            continue
        name = arg(f[1])[0] if len(f) > 1 else ""
        if kind == "fixed":
            out.append(f"const int16_t {f[1]} = {f[2]};")
        elif kind in SCALAR:
            local = f"{name}Sent_" if name in reply_names else name
            out.append(f"[[maybe_unused]] const {SCALAR[kind][1]} {local} = {SCALAR[kind][2]};")
        elif kind in TEXT:
            out += [f"const {TEXT[kind][1]} {name}_ = {TEXT[kind][2]};", f"const {TEXT[kind][3]}* {name} = {name}_.c_str();"]
        elif kind == "data":
            out += [f"const std::vector<uint8_t> {name}_ = ReadData(In);",
                    f"const uint8_t* {name} = {name}_.empty() ? nullptr : {name}_.data();"]
        elif kind == "rec":
            rec = r.records[f[1]]
            name = arg(f[2])[0]
            out += [f"auto {name}_ = std::make_unique<{rec.type}>();", f"{rec.type}* {name} = {name}_.get();", "{",
                    f"  auto& R_ = *{name};"] + indent(rec.read("In", "R_", True), 2) + ["}"]
        elif kind == "list":
            rec = r.records[f[1]]
            name, count = arg(f[2])[0], arg(f[3])[0]
            out += [f"std::vector<{rec.type}> {name}_(static_cast<size_t>(std::max<int16_t>(In.ReadInt16(), 0)));",
                    f"for ({rec.type}& R_ : {name}_) {{"] + indent(rec.read("In", "R_", True), 2) + ["}",
                    f"const {rec.type}* {name} = {name}_.empty() ? nullptr : {name}_.data();",
                    f"const int16_t {count} = static_cast<int16_t>({name}_.size());"]
        elif kind == "image":
            t = r.pointee(name)
            out += [f"auto {name}_ = std::make_unique<{t}>();", f"{t}* {name} = {name}_.get();", "{",
                    "  const std::vector<uint8_t> I_ = ReadData(In);",
                    f"  CvxRemoteImage::Decode(I_.data(), static_cast<int32_t>(I_.size()), *{name});", "}"]
        elif kind in ("i16s", "hdls"):
            count = arg(f[2])[0]
            out += [f"const int32_t {count}Sent_ = In.ReadInt32();", f"const std::vector<uint8_t> {name}Image_ = ReadData(In);",
                    f"const std::vector<int16_t> {name}_ = Int16s({name}Image_, {count}Sent_);",
                    f"const int16_t* {name} = {name}_.empty() ? nullptr : {name}_.data();",
                    f"const int16_t {count} = static_cast<int16_t>({name}_.size());"]
        elif kind == "tbls":
            count = arg(f[2])[0]
            out += [f"std::vector<int16_t> {name}_(static_cast<size_t>(std::clamp(In.ReadInt32(), 0, 254)));",
                    f"for (int16_t& H_ : {name}_) H_ = In.ReadInt16();",
                    f"const int16_t* {name} = {name}_.empty() ? nullptr : {name}_.data();",
                    f"const int16_t {count} = static_cast<int16_t>({name}_.size());"]
        else:
            raise SystemExit(f"line {r.number}: field kind {kind!r}")
    return out


def server_locals(r, declared, sent):
    """The locals the reply's items are filled through, each named after its parameter."""
    out = []
    for it in r.items:
        kind = it[0]
        if kind in ("text", "zt"):
            b = arg(it[1])[0]
            out += [f"std::vector<TCvxChar> {b}_(static_cast<size_t>(std::max<int32_t>({it[2]}, 0)) + 1, 0);",
                    f"TCvxChar* {b} = {b}_.data();"]
        elif kind == "units":
            b = arg(it[1])[0]
            out += [f"std::vector<TCvxChar> {b}_(static_cast<size_t>(std::max<int32_t>({it[2]}, 0)) + 1, kUntouched);",
                    f"TCvxChar* {b} = {b}_.data();"]
        elif kind == "out":
            t = r.pointee(it[2])
            init = f"static_cast<{t}>({it[2]}Sent_)" if it[2] in sent else ""
            out += [f"{t} {it[2]}_{{{init}}};", f"{t}* {it[2]} = &{it[2]}_;"]
        elif kind in ("rec", "image", "sized"):
            p = it[-1]
            if p in declared:
                continue
            t = r.records[it[1]].type if kind == "rec" else r.pointee(p)
            out += [f"auto {p}_ = std::make_unique<{t}>();", f"{t}* {p} = {p}_.get();"]
        elif kind == "lp":
            out.append(f"std::u16string {it[1]};")
        elif kind == "data":
            b = arg(it[1])[0]
            out += [f"std::vector<uint8_t> {b}_(static_cast<size_t>(std::clamp<int32_t>({it[2]}, 0, OS_PIPE_MAX_MESSAGE / 2)));",
                    f"uint8_t* {b} = {b}_.data();"]
        elif kind == "i32s":
            out += [f"std::vector<int32_t> {it[1]}_(static_cast<size_t>(std::clamp<int32_t>({it[2]}, 0, OS_PIPE_MAX_MESSAGE / 8)));",
                    f"int32_t* {it[1]} = {it[1]}_.data();"]
        elif kind == "tokens":
            out += [f"std::vector<uint8_t> {it[1]}_(static_cast<size_t>(std::max<int32_t>({it[2]}, 0)), 0);",
                    f"uint8_t* {it[1]} = {it[1]}_.empty() ? nullptr : {it[1]}_.data();"]
        elif kind == "progress":
            out += [f"const TCvxProgressFunc2 {it[1]} = Report;", f"void* const {it[2]} = ReportParam;"]
    return out


def server_writes(r, served):
    """The reply's items after the result; a request the server does not
    serve gives each item before a guard empty."""
    out = []
    for it in r.items:
        kind = it[0]
        if kind in ("ok:", "found:"):
            if not served:
                break
            out.append("if (r < 0) return true;" if kind == "ok:" else "if (r <= 0) return true;")
        elif kind == "text":
            out.append(f"Out.WriteLPString(std::u16string({arg(it[1])[0]}));" if served else "Out.WriteLPString(u\"\");")
        elif kind == "zt":
            out.append(f"Out.WriteZTWideString({arg(it[1])[0]});" if served else "Out.WriteZTWideString(u\"\");")
        elif kind == "units":
            b = arg(it[1])[0]
            out.append(f"WriteUnits(Out, {b}_);" if served else "Out.WriteInt32(0);")
        elif kind == "out":
            value = f"{it[2]}_" if served else "0"
            if it[1] == "bool":
                out.append(f"Out.WriteBool({value} != 0);")
            else:
                t = {"i16": "int16_t", "i32": "int32_t", "word": "uint16_t"}[it[1]]
                out.append(f"Out.Write{OUT[it[1]]}(static_cast<{t}>({value}));")
        elif kind == "rec":
            rec = r.records[it[1]]
            obj = f"(*{it[2]})" if served else f"{rec.type}{{}}"
            out += ["{", f"  const {rec.type}& R_ = {obj};"] + indent(rec.write("Out", "R_"), 2) + ["}"]
        elif kind == "image":
            if served:
                out += ["{", f"  const std::vector<uint8_t> I_ = CvxRemoteImage::Encode(*{it[1]});",
                        "  Out.WriteLPData(I_.data(), static_cast<int32_t>(I_.size()));", "}"]
            else:
                out.append("Out.WriteLPData(nullptr, 0);")
        elif kind == "sized":
            if served:
                out += ["{", f"  const std::vector<uint8_t> I_ = CvxRemoteImage::Encode(*{it[1]});",
                        "  Out.WriteInt32(static_cast<int32_t>(I_.size()));",
                        "  Out.WriteLPData(I_.data(), static_cast<int32_t>(I_.size()));", "}"]
            else:
                out += ["Out.WriteInt32(0);", "Out.WriteLPData(nullptr, 0);"]
        elif kind == "lp":
            out.append(f"Out.WriteLPString({it[1]});" if served else "Out.WriteLPString(u\"\");")
        elif kind == "data":
            b = arg(it[1])[0]
            out.append(f"Out.WriteLPData({b}, static_cast<int32_t>({b}_.size()));" if served else "Out.WriteLPData(nullptr, 0);")
        elif kind == "i32s":
            if served:
                out += ["{", f"  const std::vector<uint8_t> I_ = CvxRemoteImage::Int32s({it[1]}, std::max<int32_t>(r, 0));",
                        "  Out.WriteLPData(I_.data(), static_cast<int32_t>(I_.size()));", "}"]
            else:
                out.append("Out.WriteLPData(nullptr, 0);")
        elif kind == "tokens":
            if not served:
                out.append("Out.WriteLPData(nullptr, 0);")
            else:
                empty = f" || *{it[3]} == 0" if it[3] != "-" else ""
                out += ["{", f"  const std::string S_ = r < 0{empty} ? std::string() : TokenStream({it[1]}_);",
                        "  Out.WriteLPData(S_.data(), static_cast<int32_t>(S_.size()));", "}"]
    return out


def dispatch(rows):
    out = ["// Generated by engine/access/remote/CvxRemoteCalls.py from CvxRemoteCalls.txt: do not edit.",
           "// The server's side of the requests the table describes: each field read",
           "// in the order the client writes it, the local flat function called, its",
           "// result and reply fields written back.",
           '#include "engine/access/remote/CvxRemoteDispatch.h"', "",
           "#include <algorithm>", "#include <iterator>", "#include <memory>", "#include <stdexcept>",
           "#include <string>", "#include <vector>", "",
           '#include "CvxEngineApiExchange.h"', '#include "CvxEngineApiStmt.h"',
           '#include "engine/access/remote/CvxRemoteSession.h"', '#include "engine/foundation/kqMemory.h"', "",
           "namespace CvxRemoteDispatch {", "",
           "using namespace CvxFlatApi;", "",
           "namespace {", "",
           "// A code unit no name list holds: what a local function left as it was.",
           "constexpr TCvxChar kUntouched = 0xFFFF;", "",
           "// A data field: its Int32 length and that many bytes of the request.",
           "std::vector<uint8_t> ReadData(TCvxFormatter& In) {",
           "  const int32_t N = In.ReadInt32();",
           "  if (N < 0 || N > In.Stream().GetSize() - In.Stream().Position()) throw std::runtime_error(\"bad data field\");",
           "  std::vector<uint8_t> D(static_cast<size_t>(N));",
           "  In.ReadData(D.data(), N);",
           "  return D;", "}", "",
           "// Count 2-byte values of a data field, at most as many as it holds.",
           "std::vector<int16_t> Int16s(const std::vector<uint8_t>& Image, int32_t Count) {",
           "  std::vector<int16_t> V(std::min<size_t>(static_cast<size_t>(std::max(Count, 0)), Image.size() / 2));",
           "  for (size_t i = 0; i < V.size(); ++i) V[i] = TkqMemory::ReadInt16(Image.data(), static_cast<int32_t>(2 * i));",
           "  return V;", "}", "",
           "// A list of zero-ended names: what the local function wrote is what",
           "// precedes the first unit it left as it was; the zeros go with it.",
           "void WriteUnits(TCvxFormatter& Out, const std::vector<TCvxChar>& List) {",
           "  const std::u16string S(List.begin(), std::find(List.begin(), List.end(), kUntouched));",
           "  Out.WriteInt32(static_cast<int32_t>(S.size()));",
           "  Out.WriteData(S.data(), static_cast<int32_t>(2 * S.size()));", "}", "",
           "// A stored token stream: its Int32 length and that many bytes.",
           "std::string TokenStream(const std::vector<uint8_t>& Buffer) {",
           "  if (Buffer.size() < 4) return {};",
           "  const int32_t Len = TkqMemory::ReadInt32(Buffer.data(), 0);",
           "  const size_t N = std::min(Buffer.size(), 4 + static_cast<size_t>(std::max(Len, 0)));",
           "  return std::string(Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(N));", "}", "",
           "}  // namespace", "",
           "bool Serve(int16_t Code, int16_t ConnectionSess, TCvxFormatter& In, TCvxFormatter& Out, TCvxProgressFunc2 Report,",
           "           void* ReportParam) {",
           "  (void)ConnectionSess;", "  (void)Report;", "  (void)ReportParam;", "  switch (Code) {"]
    for r in rows:
        if r.fields is None or r.serve == "server":
            continue
        write = "Out.WriteInt32" if r.reply == "i32" else "Out.WriteInt16"
        out.append(f"    case CvxRq::{r.name[3:]}: {{")
        if r.serve == "-":
            # The local interface has no such function.
            out.append(f"      {write}(kNotSupportedRemote);")
            out += indent(server_writes(r, False), 6)
            out += ["      return true;", "    }"]
            continue
        outs = {it[2] for it in r.items if it[0] == "out"}
        declared = {arg(f[2])[0] for f in r.fields if f[0] == "rec"} | {arg(f[1])[0] for f in r.fields if f[0] == "image"}
        sent = {arg(f[1])[0] for f in r.fields if f[0] in SCALAR} & outs
        names = (["SessHdl"] if any(f[0] == "sess" for f in r.fields) else []) + r.param_names()
        args = r.serve or ", ".join(names)
        out += indent(server_fields(r, outs), 6)
        out += indent(server_locals(r, declared, sent), 6)
        out.append(f"      const {r.result} r = static_cast<{r.result}>({r.name}({args}));")
        out.append(f"      {write}(r);")
        out += indent(server_writes(r, True), 6)
        out += ["      return true;", "    }"]
    out += ["    default:", "      return false;", "  }", "}", "", "}  // namespace CvxRemoteDispatch", ""]
    return "\n".join(out)


def write(path, text):
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main():
    rows = read(sys.argv[1])
    outdir = Path(sys.argv[2])
    outdir.mkdir(parents=True, exist_ok=True)
    write(outdir / "CvxRemoteCalls.h", header(rows))
    write(outdir / "CvxRemoteCalls.cpp", source(rows))
    write(outdir / "CvxRemoteDispatch.cpp", dispatch(rows))


if __name__ == "__main__":
    main()
