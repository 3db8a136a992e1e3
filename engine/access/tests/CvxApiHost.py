"""A Python host of the engine's shared library through ctypes: it creates a
database, tables, an index and constraints, fills and reads them and checks
the result codes, short buffers, bad handles and out-of-range arguments.

usage: CvxApiHost.py PATH-TO-libcvxengine.so
"""
import ctypes
import struct
import sys
import tempfile
import unittest
from ctypes import POINTER, Structure, c_int16, c_int32, c_uint8, c_uint16, c_uint32, c_void_p

LIB = None
WCHAR = c_uint16


def wstr(text):
    """A zero-terminated UTF-16 buffer of a text."""
    data = text.encode("utf-16-le") + b"\0\0"
    return ctypes.cast(ctypes.create_string_buffer(data, len(data)), POINTER(WCHAR))


def wtext(buffer):
    units = []
    for unit in buffer:
        if unit == 0:
            break
        units.append(unit)
    return struct.pack("<%dH" % len(units), *units).decode("utf-16-le")


def fill(field, text):
    """Fills a record's text field and its terminating zero."""
    encoded = text.encode("utf-16-le")
    units = struct.unpack("<%dH" % (len(encoded) // 2), encoded)
    for i, unit in enumerate(units):
        field[i] = unit
    field[len(units)] = 0


class TCvxFieldSpec(Structure):
    _fields_ = [("No", c_int16), ("Name", WCHAR * 41), ("Options", c_uint8), ("RangeOrFormula", WCHAR * 256),
                ("SelectOrLink", WCHAR * 2001), ("FldType", c_int16), ("Param", c_int32),
                ("InternalPosition", c_int16), ("InternalSize", c_int16)]


class TCvxTableInfo(Structure):
    _fields_ = [("FileName", WCHAR * 256), ("Level", c_int16), ("Language", WCHAR * 41),
                ("EncryptionMethod", c_uint8), ("Capacity", c_int32)]


class TCvxKeySpec(Structure):
    _fields_ = [("IsPrimaryKey", c_uint8), ("Name", WCHAR * 41), ("Fields", WCHAR * 256)]


class TCvxCheckSpec(Structure):
    _fields_ = [("ConstraintType", c_int16), ("Name", WCHAR * 41), ("SearchCondition", WCHAR * 256)]


class TCvxIntegrityRuleSpec(Structure):
    _fields_ = [("Name", WCHAR * 41), ("MasterTable", WCHAR * 45), ("MasterIndexSpec", WCHAR * 256),
                ("IndexSpec", WCHAR * 256), ("InsertAction", c_int16), ("UpdateAction", c_int16),
                ("DeleteAction", c_int16)]


class TCvxNetParams(Structure):
    _fields_ = [("NetDirs", WCHAR * 256), ("PrivateDir", WCHAR * 256), ("StationNo", c_uint32),
                ("StationName", WCHAR * 41), ("ReadOnlyDirs", WCHAR * 256), ("ServerTimeout", c_int32)]


class TCvxDatabaseInfo(Structure):
    _fields_ = [("ManagementLevel", c_int16), ("EncryptionMethod", c_int16)]


def load(path):
    lib = ctypes.CDLL(path)
    W = POINTER(WCHAR)
    signatures = {
        "CvxGetVersion": (c_int16, []),
        "CvxGetErrorMsg": (c_int16, [c_int16, W, c_int16]),
        "CvxCreateSession": (c_int16, [W]),
        "CvxSessDelete": (c_int16, [c_int16]),
        "CvxSessCreateDatabase": (c_int16, [c_int16, c_int16, W, c_int16, c_int16, W]),
        "CvxSessOpenDb": (c_int16, [c_int16, W, W, W, c_int32, c_int16]),
        "CvxSessCloseDb": (c_int16, [c_int16]),
        "CvxSessGetDbInfo": (c_int16, [c_int16, POINTER(TCvxDatabaseInfo)]),
        "CvxSessGetDefaultNetParams": (c_int16, [c_int16, POINTER(TCvxNetParams)]),
        "CvxSessGetLastError": (c_int16, [c_int16, POINTER(c_int16), W, c_int16]),
        "CvxSessCreateTable": (c_int16, [c_int16, POINTER(TCvxTableInfo), W, POINTER(TCvxFieldSpec), c_int16,
                                         POINTER(TCvxKeySpec), c_int16, POINTER(TCvxCheckSpec), c_int16,
                                         POINTER(TCvxIntegrityRuleSpec), c_int16]),
        "CvxSessOpenTable": (c_int16, [c_int16, W, W, c_uint16, c_uint8, c_uint8]),
        "CvxSessGetTableNames": (c_int32, [c_int16, W, c_int32]),
        "CvxRltnCreateIndex": (c_int16, [c_int16, W, W, c_uint8, c_int32, c_void_p]),
        "CvxRltnGetIndexDesc": (c_int16, [c_int16, W, W, c_int16, c_uint8, c_uint8]),
        "CvxRltnGetCheckCount": (c_int16, [c_int16]),
        "CvxRltnGetCheckSpec": (c_int16, [c_int16, c_int16, POINTER(TCvxCheckSpec)]),
        "CvxRltnGetIntegrityRuleCount": (c_int16, [c_int16]),
        "CvxRltnGetIntegrityRuleSpec": (c_int16, [c_int16, c_int16, POINTER(TCvxIntegrityRuleSpec)]),
        "CvxRltnRecordCount": (c_int32, [c_int16]),
        "CvxRltnActivateEditLocks": (c_int16, [c_int16, c_uint8]),
        "CvxTableCreate": (c_int16, [c_int16, W]),
        "CvxTableDelete": (c_int16, [c_int16]),
        "CvxTableFirst": (c_int32, [c_int16]),
        "CvxTableMoveBy": (c_int32, [c_int16, c_int32]),
        "CvxTableSetRecNo": (c_int32, [c_int16, c_int32]),
        "CvxTableGetRowCount": (c_int32, [c_int16]),
        "CvxTableGetRecordSize": (c_int16, [c_int16]),
        "CvxTableGetRecord": (c_int16, [c_int16, c_void_p, c_int32]),
        "CvxTableSetRecord": (c_int16, [c_int16, c_void_p, c_int32]),
        "CvxTableGetFieldSpec": (c_int16, [c_int16, c_int16, POINTER(TCvxFieldSpec)]),
        "CvxTableGetFieldNo": (c_int16, [c_int16, W]),
        "CvxTableAppend": (c_int16, [c_int16]),
        "CvxTableAppendConfirm": (c_int16, [c_int16]),
        "CvxTableEdit": (c_int16, [c_int16]),
        "CvxTableEditConfirm": (c_int16, [c_int16]),
        "CvxTableDeleteRecord": (c_int16, [c_int16]),
        "CvxTableSetIndex": (c_int16, [c_int16, W, c_uint8]),
        "CvxTableGetAccess": (c_int16, [c_int16, W, c_int16]),
        "CvxTableAddMark": (c_int16, [c_int16, c_int32]),
        "CvxTableIsMarked": (c_int16, [c_int16, c_int32]),
        "CvxTableCompareBookmarks": (c_int16, [c_int16, W, c_int32, c_int32]),
        "CvxTableSetBlob": (c_int16, [c_int16, c_int16, c_void_p, c_int32]),
        "CvxTableInitGetBlob": (c_int32, [c_int16, c_int16, c_int32, POINTER(c_int16)]),
        "CvxTablePerformGetBlob": (c_int16, [c_int16, c_void_p, c_int32]),
        "CvxSessCreateStatement": (c_int16, [c_int16]),
        "CvxStmtSetSqlText": (c_int16, [c_int16, W]),
        "CvxStmtAddParam": (c_int16, [c_int16, W, c_int16, c_int32]),
        "CvxStmtSetParam": (c_int16, [c_int16, W, c_void_p, c_int32]),
        "CvxStmtPrepare": (c_int16, [c_int16, c_int16]),
        "CvxStmtExecute": (c_int32, [c_int16]),
        "CvxStmtCreateResultTableHdl": (c_int16, [c_int16]),
        "CvxStmtDelete": (c_int16, [c_int16]),
    }
    for name, (result, args) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = args
    return lib


def field(name, kind, param=0):
    spec = TCvxFieldSpec()
    fill(spec.Name, name)
    spec.FldType = kind
    spec.Param = param
    return spec


class EngineHostTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="cvxapipy")
        self.db = self.folder.name + "/jokes"
        self.sess = LIB.CvxCreateSession(wstr(""))
        self.assertGreater(self.sess, 0)
        self.assertEqual(LIB.CvxSessCreateDatabase(self.sess, 0, wstr(self.db), 0, 0, wstr("")), 0)
        self.assertEqual(LIB.CvxSessOpenDb(self.sess, wstr(self.db), wstr(""), wstr(""), 0, 0), 0)

    def tearDown(self):
        self.assertEqual(LIB.CvxSessDelete(self.sess), 0)
        self.folder.cleanup()

    def last_error(self):
        code = c_int16(0)
        msg = (WCHAR * 256)()
        self.assertEqual(LIB.CvxSessGetLastError(self.sess, ctypes.byref(code), msg, 255), 0)
        return code.value, wtext(msg)

    def create(self, name, fields, keys=(), checks=(), rules=()):
        info = TCvxTableInfo()
        fill(info.FileName, name)
        info.Level = 6
        info.Capacity = 100
        arrays = [(t * max(len(items), 1))(*items) for t, items in
                  ((TCvxFieldSpec, fields), (TCvxKeySpec, keys), (TCvxCheckSpec, checks),
                   (TCvxIntegrityRuleSpec, rules))]
        return LIB.CvxSessCreateTable(self.sess, ctypes.byref(info), wstr(""), arrays[0], len(fields), arrays[1],
                                      len(keys), arrays[2], len(checks), arrays[3], len(rules))

    def people(self):
        key = TCvxKeySpec(IsPrimaryKey=1)
        fill(key.Name, "PK_People")
        fill(key.Fields, "Id")
        check = TCvxCheckSpec()
        fill(check.Name, "AgeAtLeastZero")
        fill(check.SearchCondition, "@Age >= 0")
        self.assertEqual(self.create("people", [field("Id", 9), field("Name", 18, 30), field("Age", 16),
                                                field("Note", 7)], [key], [check]), 0, self.last_error())
        rltn = LIB.CvxSessOpenTable(self.sess, wstr("people"), wstr(""), 15, 0, 0)
        self.assertGreater(rltn, 0)
        self.assertEqual(LIB.CvxRltnCreateIndex(rltn, wstr("ByName"), wstr("Name"), 1, 0, None), 0)
        return rltn

    def positions(self, table):
        result = {}
        for no in range(1, 5):
            spec = TCvxFieldSpec()
            self.assertEqual(LIB.CvxTableGetFieldSpec(table, no, ctypes.byref(spec)), 0)
            result[wtext(spec.Name)] = spec.InternalPosition
        return result

    def append(self, table, pos, name, age):
        size = LIB.CvxTableGetRecordSize(table)
        record = ctypes.create_string_buffer(size)
        self.assertEqual(LIB.CvxTableAppend(table), 0)
        self.assertEqual(LIB.CvxTableGetRecord(table, record, size), 0)
        encoded = name.encode("utf-16-le")
        struct.pack_into("<H", record, pos["Name"], len(encoded) // 2)
        record[pos["Name"] + 2:pos["Name"] + 2 + len(encoded)] = encoded
        struct.pack_into("<i", record, pos["Age"], age)
        self.assertEqual(LIB.CvxTableSetRecord(table, record, size), 0)
        self.assertEqual(LIB.CvxTableAppendConfirm(table), 0, self.last_error())

    def read(self, table, pos):
        size = LIB.CvxTableGetRecordSize(table)
        record = ctypes.create_string_buffer(size)
        self.assertEqual(LIB.CvxTableGetRecord(table, record, size), 0)
        count = struct.unpack_from("<H", record, pos["Name"])[0]
        name = record.raw[pos["Name"] + 2:pos["Name"] + 2 + 2 * count].decode("utf-16-le")
        return name, struct.unpack_from("<i", record, pos["Age"])[0]

    def test_tables_records_index_and_constraints(self):
        rltn = self.people()
        table = LIB.CvxTableCreate(rltn, wstr("people"))
        self.assertGreater(table, 0)
        pos = self.positions(table)
        for name, age in (("Zoltán", 40), ("Anna", 31), ("Béla", 25)):
            self.append(table, pos, name, age)
        self.assertEqual(LIB.CvxTableGetRowCount(table), 3)
        self.assertEqual(LIB.CvxTableSetIndex(table, wstr("ByName"), 0), 0)
        access = (WCHAR * 16)()
        self.assertEqual(LIB.CvxTableGetAccess(table, access, 15), 0)
        self.assertEqual(wtext(access), "ByName")
        seen = []
        row = LIB.CvxTableFirst(table)
        while row >= 0:
            seen.append(self.read(table, pos))
            row = LIB.CvxTableMoveBy(table, 1)
        self.assertEqual(row, -11)
        self.assertEqual(seen, [("Anna", 31), ("Béla", 25), ("Zoltán", 40)])

        self.assertEqual(LIB.CvxTableSetRecNo(table, 2), 2)
        self.assertEqual(LIB.CvxTableEdit(table), 0)
        size = LIB.CvxTableGetRecordSize(table)
        record = ctypes.create_string_buffer(size)
        self.assertEqual(LIB.CvxTableGetRecord(table, record, size), 0)
        struct.pack_into("<i", record, pos["Age"], 32)
        self.assertEqual(LIB.CvxTableSetRecord(table, record, size), 0)
        self.assertEqual(LIB.CvxTableEditConfirm(table), 0)
        self.assertEqual(LIB.CvxTableSetRecNo(table, 2), 2)
        self.assertEqual(self.read(table, pos), ("Anna", 32))

        note = b"memo " * 400
        self.assertEqual(LIB.CvxTableEdit(table), 0)
        self.assertEqual(LIB.CvxTableSetBlob(table, 4, note, len(note)), 0, self.last_error())
        self.assertEqual(LIB.CvxTableEditConfirm(table), 0, self.last_error())
        blob_type = c_int16(-1)
        self.assertEqual(LIB.CvxTableSetRecNo(table, 2), 2)
        self.assertEqual(LIB.CvxTableInitGetBlob(table, 4, 100000, ctypes.byref(blob_type)), len(note))
        back = ctypes.create_string_buffer(len(note))
        self.assertEqual(LIB.CvxTablePerformGetBlob(table, back, len(note)), 0)
        self.assertEqual(back.raw, note)

        desc = (WCHAR * 64)()
        self.assertEqual(LIB.CvxRltnGetIndexDesc(rltn, wstr("ByName"), desc, 63, 1, 0), 1)
        self.assertEqual(wtext(desc), "Name")
        self.assertEqual(LIB.CvxRltnGetCheckCount(rltn), 1)
        check = TCvxCheckSpec()
        self.assertEqual(LIB.CvxRltnGetCheckSpec(rltn, 0, ctypes.byref(check)), 0)
        self.assertEqual(wtext(check.Name), "AgeAtLeastZero")
        self.assertEqual(LIB.CvxTableDeleteRecord(table), 0)
        self.assertEqual(LIB.CvxRltnRecordCount(rltn), 2)
        self.assertEqual(LIB.CvxTableDelete(table), 0)

    def test_integrity_rule_names_its_parent(self):
        rltn = self.people()
        rule = TCvxIntegrityRuleSpec(UpdateAction=3, DeleteAction=1)
        fill(rule.Name, "FK_Visitor")
        fill(rule.MasterTable, "people")
        fill(rule.MasterIndexSpec, "Id")
        fill(rule.IndexSpec, "PersonId")
        self.assertEqual(self.create("visits", [field("PersonId", 16), field("Place", 18, 20)], rules=[rule]), 0,
                         self.last_error())
        visits = LIB.CvxSessOpenTable(self.sess, wstr("visits"), wstr(""), 15, 0, 0)
        self.assertGreater(visits, 0)
        self.assertEqual(LIB.CvxRltnGetIntegrityRuleCount(visits), 1)
        got = TCvxIntegrityRuleSpec()
        self.assertEqual(LIB.CvxRltnGetIntegrityRuleSpec(visits, 0, ctypes.byref(got)), -10)
        self.assertEqual(LIB.CvxRltnGetIntegrityRuleSpec(visits, 1, ctypes.byref(got)), 0)
        self.assertEqual((wtext(got.MasterTable), wtext(got.IndexSpec), got.UpdateAction, got.DeleteAction),
                         ("people", "PersonId", 3, 1))
        names = (WCHAR * 32)()
        self.assertEqual(LIB.CvxSessGetTableNames(self.sess, names, 31), len("people;visits"))
        self.assertEqual(wtext(names), "people;visits")
        self.assertEqual(rltn > 0, True)

    def run_sql(self, sql, params=(), early=True):
        """Execute's result, the rows of its result cursor and the last error
        right after Execute; parameters are texts set before or after Prepare."""
        stmt = LIB.CvxSessCreateStatement(self.sess)
        self.assertGreater(stmt, 0)
        self.assertEqual(LIB.CvxStmtSetSqlText(stmt, wstr(sql)), 0)
        for name, _ in params:
            self.assertEqual(LIB.CvxStmtAddParam(stmt, wstr(name), 18, 40), 0)

        def set_params():
            for name, value in params:
                self.assertEqual(LIB.CvxStmtSetParam(stmt, wstr(name), wstr(value), 0), 0)
        if early:
            set_params()
        self.assertEqual(LIB.CvxStmtPrepare(stmt, 0), 0, self.last_error())
        if not early:
            set_params()
        result = LIB.CvxStmtExecute(stmt)
        error = self.last_error()
        table = LIB.CvxStmtCreateResultTableHdl(stmt)
        rows = LIB.CvxTableGetRowCount(table) if table > 0 else table
        if table > 0:
            LIB.CvxTableDelete(table)
        self.assertEqual(LIB.CvxStmtDelete(stmt), 0)
        return result, rows, error

    def test_parameters_collations_last_errors_and_limits(self):
        key = TCvxKeySpec(IsPrimaryKey=1)
        fill(key.Name, "PK")
        fill(key.Fields, "Nr")
        self.assertEqual(self.create("T1", [field("Nr", 16), field("Name", 18, 20)], [key]), 0, self.last_error())
        for nr in range(1, 5):
            self.assertEqual(self.run_sql("INSERT INTO T1 (Nr, Name) VALUES (%d, 'n')" % nr)[0], 1)
        for early in (True, False):
            result, rows, error = self.run_sql("SELECT Nr, Name FROM T1 WHERE Nr >= :lo ORDER BY Nr",
                                               [("lo", "3")], early)
            self.assertEqual((result >= 0, rows, error), (True, 2, (0, "")), "set before Prepare: %s" % early)

        h = field("H", 18, 20)
        fill(h.SelectOrLink, "Hungarian")
        self.assertEqual(self.create("vals", [field("V", 18, 20), h]), 0, self.last_error())
        result, _, error = self.run_sql("INSERT INTO vals (V, H) VALUES (:v, :v)", [("v", "árvíz")])
        self.assertEqual((result, error), (1, (0, "")), "one parameter for two collations")

        msg = (WCHAR * 80)()
        self.assertEqual(LIB.CvxGetErrorMsg(-59, msg, 79), 0)
        self.assertEqual(wtext(msg), "The SQL command has an error")

        made = []
        while True:
            stmt = LIB.CvxSessCreateStatement(self.sess)
            if stmt <= 0:
                break
            made.append(stmt)
        self.assertEqual(stmt, -2)
        self.assertIn("statements", self.last_error()[1])
        for stmt in made:
            LIB.CvxStmtDelete(stmt)

    def test_results_of_bad_handles_short_buffers_and_ranges(self):
        rltn = self.people()
        table = LIB.CvxTableCreate(rltn, wstr("people"))
        pos = self.positions(table)
        self.append(table, pos, "Anna", 31)
        size = LIB.CvxTableGetRecordSize(table)
        short = ctypes.create_string_buffer(size - 1)
        cases = [
            ("short record read", LIB.CvxTableGetRecord(table, short, size - 1), -103),
            ("short record write", LIB.CvxTableSetRecord(table, short, size - 1), -103),
            ("mark 0", LIB.CvxTableAddMark(table, 0), -100),
            ("mark beyond", LIB.CvxTableAddMark(table, 2), -100),
            ("is marked 0", LIB.CvxTableIsMarked(table, 0), 0),
            ("record before the first", LIB.CvxTableSetRecNo(table, -2), -11),
            ("qualified column", LIB.CvxTableGetFieldNo(table, wstr("people.Name")), 0),
            ("compare by number", LIB.CvxTableCompareBookmarks(table, wstr(""), 9, 5), 2),
            ("unknown index", LIB.CvxTableSetIndex(table, wstr("Nope"), 0), -16),
            ("bad table", LIB.CvxTableFirst(0), -101),
            ("remote-looking table", LIB.CvxTableFirst(self.sess * 256 + table), -101),
            ("bad relation", LIB.CvxTableCreate(rltn + 9, wstr("x")), -17),
            ("bad relation record count", LIB.CvxRltnRecordCount(rltn + 9), -101),
            ("bad relation edit locks", LIB.CvxRltnActivateEditLocks(rltn + 9, 1), -105),
            ("bad session", LIB.CvxSessCloseDb(77), -105),
            ("bad database type", LIB.CvxSessCreateDatabase(self.sess, 3, wstr(self.db + "2"), 0, 0, wstr("")),
             -54),
            ("remote location without a server", LIB.CvxCreateSession(wstr("jokes@dbserver")), -53),
        ]
        for what, result, expected in cases:
            self.assertEqual(result, expected, what)
        self.assertEqual(self.last_error()[0], -43)
        self.assertEqual(LIB.CvxTableAddMark(table, 0), -100)
        self.assertEqual(self.last_error()[0], -19)
        msg = (WCHAR * 8)()
        self.assertEqual(LIB.CvxGetErrorMsg(-103, msg, 7), 0)
        self.assertEqual(wtext(msg), "The pas")
        info = TCvxDatabaseInfo()
        self.assertEqual(LIB.CvxSessGetDbInfo(self.sess, ctypes.byref(info)), 0)
        self.assertEqual(info.ManagementLevel, 0)
        net = TCvxNetParams()
        self.assertEqual(LIB.CvxSessGetDefaultNetParams(self.sess, ctypes.byref(net)), 0)
        self.assertEqual((wtext(net.NetDirs), wtext(net.StationName), net.ServerTimeout), ("AUTO", "Undefined", 20000))
        self.assertEqual(LIB.CvxTableDelete(table), 0)


if __name__ == "__main__":
    LIB = load(sys.argv[1])
    if LIB.CvxGetVersion() != 8102:
        sys.exit("unexpected interface version")
    unittest.main(argv=[sys.argv[0]])
