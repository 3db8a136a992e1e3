// The test server: every request decoded field by field in the order the
// remote session writes them, served by the local flat interface function
// of the same name, its results written back as the reply.
#include "engine/access/tests/CvxRemoteTestServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>

#include "engine/access/remote/CvxRemoteSession.h"
#include "engine/foundation/kqMemory.h"
#include "platform/text/Unicode.h"

namespace CvxRemoteTest {

namespace {

using namespace CvxFlatApi;

constexpr uint32_t kPollMs = 50;
constexpr uint32_t kWriteMs = 10000;
constexpr uint32_t kRequestMs = 10000;
// While the server drives the client's clock: how often it moves it, and by
// how much (more than any time-out a client sets).
constexpr int kSilentPollMs = 2;
constexpr int64_t kJumpMs = 3600 * 1000;
// A code unit no name list holds.
constexpr TCvxChar kUntouched = 0xFFFF;

std::u16string UniqueServerName() {
  static std::atomic<int> Counter{0};
  return Utf8ToUtf16("cvxtest" + std::to_string(::getpid()) + "-" + std::to_string(++Counter));
}

bool WriteMessage(int32_t Handle, const TBytes& Bytes) {
  uint32_t Written = 0;
  return OsPipeWrite(Handle, Bytes.data(), static_cast<uint32_t>(Bytes.size()), kWriteMs, Written);
}

// What the server keeps of one client.
struct TConnection {
  int32_t Handle = -1;
  int16_t Sess = 0;
  int16_t Code = 0;
  std::u16string HomeDirectory = u"/";
  std::u16string DatabaseNames;
  int16_t LogLevel = 0;
  int16_t ThreadCount = 1;
  // Blob transfers by table handle: the value read or being written.
  struct TBlob {
    int16_t FieldNo = 0;
    int32_t Size = 0;
    bool Read = false;
    TBytes Bytes;
  };
  std::map<int16_t, TBlob> Blobs;
};

int16_t Progress(int32_t Achieved, int32_t Total, void* Param) {
  auto* C = static_cast<TConnection*>(Param);
  TBytes Fields = Int32Bytes(Achieved);
  const TBytes T = Int32Bytes(Total);
  Fields.insert(Fields.end(), T.begin(), T.end());
  WriteMessage(C->Handle, Frame(CVX_MSG_PROGRESS, C->Code, Fields));
  return 0;
}

// A caller buffer of MaxLen characters and a terminator.
struct TText {
  explicit TText(int32_t MaxLen) : Buffer(static_cast<size_t>(std::max(MaxLen, 0)) + 1, 0) {}
  std::u16string Str() const { return std::u16string(Buffer.data()); }
  std::vector<TCvxChar> Buffer;
  TCvxChar* Ptr() { return Buffer.data(); }
};

// Decodes one request and writes the reply's fields.
class TRequest {
 public:
  TRequest(TConnection& C, TCvxFormatter& In, TCvxFormatter& Out) : C(C), In(In), Out(Out) {}

  void Serve();

 private:
  std::u16string ZT() { return In.GetPWideChar(); }
  std::u16string LPW() { return In.ReadWideString(); }
  int16_t I16() { return In.ReadInt16(); }
  int32_t I32() { return In.ReadInt32(); }
  uint16_t Word() { return In.ReadWord(); }
  uint8_t Byte() { return In.ReadByte(); }
  TBytes Data() {
    const int32_t N = In.ReadInt32();
    if (N < 0 || N > In.Stream().GetSize() - In.Stream().Position()) throw std::runtime_error("bad data field");
    TBytes D(static_cast<size_t>(N));
    In.ReadData(D.data(), N);
    return D;
  }
  // A relation handle sent as its index.
  int16_t RltnIdx() { return static_cast<int16_t>((C.Sess - 1) * 256 + In.ReadInt16() % 256); }

  void R16(int32_t V) { Out.WriteInt16(static_cast<int16_t>(V)); }
  void R32(int32_t V) { Out.WriteInt32(V); }
  void RText(const std::u16string& S) { Out.WriteLPString(S); }
  void RZT(const std::u16string& S) { Out.WriteZTWideString(S.c_str()); }
  // Length-prefixed fields that may hold zeros.
  void RUnits(const std::u16string& S) {
    Out.WriteInt32(static_cast<int32_t>(S.size()));
    Out.WriteData(S.data(), static_cast<int32_t>(2 * S.size()));
  }
  void RBytes(const std::string& S) { Out.WriteLPData(S.data(), static_cast<int32_t>(S.size())); }

  void Server();
  void Session();
  void Relation();
  void Table();
  void TableMore();
  void Statement();
  bool Generic();
  void SpecLists(std::vector<TCvxFieldSpec>& F, std::vector<TCvxKeySpec>& K, std::vector<TCvxCheckSpec>& Ch,
                 std::vector<TCvxIntegrityRuleSpec>& R);

  TConnection& C;
  TCvxFormatter& In;
  TCvxFormatter& Out;
};

void TRequest::Serve() {
  const int16_t Code = C.Code;
  if (Code < 1000)
    Server();
  else if (Code < 2000)
    Session();
  else if (Code < 3000)
    Relation();
  else if (Code < 4000)
    Generic() || (Table(), true);
  else
    Statement();
}

void TRequest::Server() {
  switch (C.Code) {
    case CvxRq::CreateSession: {
      auto [Db, Version, Minor] = std::tuple{ZT(), I16(), I16()};
      (void)Db;
      (void)Minor;
      if (Version != kInterfaceVersion) return R16(-202);
      if (C.Sess <= 0) C.Sess = CvxCreateSession(u"");
      return R16(C.Sess);
    }
    case CvxRq::GetVersion:
      return R16(CvxGetVersion());
    case CvxRq::GetErrorMsg: {
      auto [Code, MaxLen] = std::tuple{I16(), I16()};
      TText T(MaxLen);
      R16(CvxGetErrorMsg(Code, T.Ptr(), MaxLen));
      return RText(T.Str());
    }
    case CvxRq::GetHomeDirectory:
      return RText(C.HomeDirectory);
    case CvxRq::SetHomeDirectory: {
      const std::u16string Dir = LPW();
      if (Dir.empty()) return R16(-1);
      C.HomeDirectory = Dir;
      return R16(0);
    }
    case CvxRq::GetLogLevel:
      return R16(C.LogLevel);
    case CvxRq::SetLogLevel: {
      const int16_t Level = I16();
      if (Level < 0) return R16(-1);
      C.LogLevel = Level;
      return R16(0);
    }
    case CvxRq::GetThreadCount:
      return R16(C.ThreadCount);
    case CvxRq::SetThreadCount: {
      const int16_t Count = I16();
      if (Count < 1) return R16(-1);
      C.ThreadCount = Count;
      return R16(0);
    }
    case CvxRq::GetDatabaseNames:
      return RText(C.DatabaseNames);
    case CvxRq::SetDatabaseNames:
      C.DatabaseNames = LPW();
      return R16(0);
    default:
      return R16(kNotSupportedRemote);
  }
}

void TRequest::SpecLists(std::vector<TCvxFieldSpec>& F, std::vector<TCvxKeySpec>& K, std::vector<TCvxCheckSpec>& Ch,
                         std::vector<TCvxIntegrityRuleSpec>& R) {
  F.resize(static_cast<size_t>(std::max<int16_t>(I16(), 0)));
  for (TCvxFieldSpec& S : F) {
    S = TCvxFieldSpec{};
    S.No = I16();
    SetField(S.Name, ZT());
    S.Options = Byte();
    SetField(S.RangeOrFormula, ZT());
    SetField(S.SelectOrLink, ZT());
    S.FldType = I16();
    S.Param = I32();
    S.InternalPosition = I16();
    S.InternalSize = I16();
  }
  K.resize(static_cast<size_t>(std::max<int16_t>(I16(), 0)));
  for (TCvxKeySpec& S : K) {
    S = TCvxKeySpec{};
    S.IsPrimaryKey = static_cast<TCvxBool>(I16());
    SetField(S.Name, ZT());
    SetField(S.Fields, ZT());
  }
  Ch.resize(static_cast<size_t>(std::max<int16_t>(I16(), 0)));
  for (TCvxCheckSpec& S : Ch) {
    S = TCvxCheckSpec{};
    S.ConstraintType = I16();
    SetField(S.Name, ZT());
    SetField(S.SearchCondition, ZT());
  }
  R.resize(static_cast<size_t>(std::max<int16_t>(I16(), 0)));
  for (TCvxIntegrityRuleSpec& S : R) {
    S = TCvxIntegrityRuleSpec{};
    SetField(S.Name, ZT());
    SetField(S.MasterTable, ZT());
    SetField(S.MasterIndexSpec, ZT());
    SetField(S.IndexSpec, ZT());
    S.InsertAction = I16();
    S.UpdateAction = I16();
    S.DeleteAction = I16();
  }
}

template <class T>
T* Items(std::vector<T>& V) {
  return V.empty() ? nullptr : V.data();
}

// A stored token stream: its Int32 length and that many bytes.
std::string TokenStream(const TBytes& Buffer) {
  if (Buffer.size() < 4) return {};
  const int32_t Len = TkqMemory::ReadInt32(Buffer.data(), 0);
  const size_t N = std::min(Buffer.size(), 4 + static_cast<size_t>(std::max(Len, 0)));
  return std::string(Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(N));
}

void TRequest::Session() {
  const int16_t Sent = I16();
  const int16_t S = C.Code == CvxRq::CheckIndexDescription || C.Code == CvxRq::IndexGetInfo ? 0 : Sent;
  switch (C.Code) {
    case CvxRq::SessCreateDatabase: {
      auto [Type, Name, Level, Security, Key] = std::tuple{I16(), ZT(), I16(), I16(), ZT()};
      return R16(CvxSessCreateDatabase(S, Type, Name.c_str(), Level, Security, Key.c_str()));
    }
    case CvxRq::SessOpenDb: {
      auto [Db, User, Password, Attributes] = std::tuple{ZT(), ZT(), ZT(), Word()};
      return R16(CvxSessOpenDb(S, Db.c_str(), User.c_str(), Password.c_str(), 0, static_cast<int16_t>(Attributes)));
    }
    case CvxRq::SessCloseDb:
      return R16(CvxSessCloseDb(S));
    case CvxRq::SessDelete: {
      const int16_t r = CvxSessDelete(S);
      if (S == C.Sess) C.Sess = 0;
      return R16(r);
    }
    case CvxRq::SessIsSingleFile:
      return R16(CvxSessIsSingleFile(S));
    case CvxRq::SessGetTableNames: {
      const int32_t MaxLen = I32();
      TText T(MaxLen);
      R32(CvxSessGetTableNames(S, T.Ptr(), MaxLen));
      return RText(T.Str());
    }
    case CvxRq::SessGetLastError: {
      const int16_t MaxLen = I16();
      TText T(MaxLen);
      int16_t Code = 0;
      R16(CvxSessGetLastError(S, &Code, T.Ptr(), MaxLen));
      R16(Code);
      return RText(T.Str());
    }
    case CvxRq::SessGetLastErrorPos: {
      const int16_t MaxLen = I16();
      TText T(MaxLen);
      R16(CvxSessGetLastErrorPos(S, T.Ptr(), MaxLen));
      return RText(T.Str());
    }
    case CvxRq::SessOpenTable: {
      auto [Name, Key, Rights, With, Force] = std::tuple{ZT(), ZT(), Word(), I16(), I16()};
      return R16(CvxSessOpenTable(S, Name.c_str(), Key.c_str(), Rights, static_cast<TCvxBool>(With),
                                  static_cast<TCvxBool>(Force)));
    }
    case CvxRq::SessRenameTable: {
      auto [Old, New, Key] = std::tuple{ZT(), ZT(), ZT()};
      return R16(CvxSessRenameTable(S, Old.c_str(), New.c_str(), Key.c_str()));
    }
    case CvxRq::SessSetSystemSettings: {
      auto [Page, Block] = std::tuple{I32(), I32()};
      return R16(CvxSessSetSystemSettings(S, Page, Block));
    }
    case CvxRq::SessBeginTransaction:
      return R16(CvxSessBeginTransaction(S));
    case CvxRq::SessCancelTransaction:
      return R16(CvxSessCancelTransaction(S));
    case CvxRq::SessEndTransaction:
      return R16(CvxSessEndTransaction(S));
    case CvxRq::SessAddTable:
      return R16(CvxSessAddTable(S, ZT().c_str()));
    case CvxRq::SessCloseUnneededTables:
      return R16(CvxSessCloseUnneededTables(S));
    case CvxRq::SessDeleteTable: {
      auto [Path, Key] = std::tuple{ZT(), ZT()};
      return R16(CvxSessDeleteTable(S, Path.c_str(), Key.c_str()));
    }
    case CvxRq::SessExistsTable:
      return R16(CvxSessExistsTable(S, ZT().c_str()));
    case CvxRq::SessCheckTable:
      return R16(CvxSessCheckTable(S, I16(), nullptr));
    case CvxRq::SessCompressDatabase:
      return R16(CvxSessCompressDatabase(S));
    case CvxRq::SessDeleteDatabase: {
      auto [Name, Key] = std::tuple{ZT(), ZT()};
      return R16(CvxSessDeleteDatabase(S, Name.c_str(), Key.c_str()));
    }
    case CvxRq::SessGetDbInfo: {
      TCvxDatabaseInfo Info{};
      R16(CvxSessGetDbInfo(S, &Info));
      const TBytes Image = CvxRemoteImage::Encode(Info);
      return Out.WriteLPData(Image.data(), static_cast<int32_t>(Image.size()));
    }
    case CvxRq::SessRemoveTable:
      return R16(CvxSessRemoveTable(S, ZT().c_str()));
    case CvxRq::SessTokenizeSelection: {
      const int32_t Count = std::clamp(I32(), 0, 254);
      std::vector<int16_t> Handles(static_cast<size_t>(Count));
      for (int16_t& H : Handles) H = I16();
      auto [Class, Source, Size] = std::tuple{I16(), ZT(), I32()};
      TBytes Tokens(static_cast<size_t>(std::max(Size, 0)), 0);
      const int16_t r = CvxSessTokenizeSelection(S, Items(Handles), static_cast<int16_t>(Count), Class, Items(Tokens),
                                                 Source.c_str(), Size);
      R16(r);
      // An empty selection is the empty stream, which the client ends
      // with its zero byte as the local function does.
      return RBytes(r < 0 || Source.empty() ? std::string() : TokenStream(Tokens));
    }
    case CvxRq::SessTokenize: {
      auto [Class, Count] = std::tuple{I16(), I32()};
      const TBytes Image = Data();
      std::vector<int16_t> Handles(std::min<size_t>(static_cast<size_t>(std::max(Count, 0)), Image.size() / 2));
      for (size_t i = 0; i < Handles.size(); ++i)
        Handles[i] = TkqMemory::ReadInt16(Image.data(), static_cast<int32_t>(2 * i));
      auto [Source, Size] = std::tuple{LPW(), I32()};
      TBytes Tokens(static_cast<size_t>(std::max(Size, 0)), 0);
      const int16_t r = CvxSessTokenize(S, Class, Items(Handles), static_cast<int16_t>(Handles.size()), Items(Tokens),
                                        Source.c_str(), Size);
      R16(r);
      return RBytes(r < 0 ? std::string() : TokenStream(Tokens));
    }
    case CvxRq::SessCreateTable: {
      TCvxTableInfo Info{};
      SetField(Info.FileName, LPW());
      Info.Level = I16();
      SetField(Info.Language, LPW());
      Info.EncryptionMethod = static_cast<uint8_t>(I16());
      Info.Capacity = I32();
      const std::u16string Password = ZT();
      std::vector<TCvxFieldSpec> F;
      std::vector<TCvxKeySpec> K;
      std::vector<TCvxCheckSpec> Ch;
      std::vector<TCvxIntegrityRuleSpec> R;
      SpecLists(F, K, Ch, R);
      return R16(CvxSessCreateTable(S, &Info, Password.c_str(), Items(F), static_cast<int16_t>(F.size()), Items(K),
                                    static_cast<int16_t>(K.size()), Items(Ch), static_cast<int16_t>(Ch.size()),
                                    Items(R), static_cast<int16_t>(R.size())));
    }
    case CvxRq::SessSetNetParams: {
      TCvxNetParams P{};
      SetField(P.NetDirs, ZT());
      SetField(P.PrivateDir, ZT());
      P.StationNo = static_cast<uint32_t>(I32());
      SetField(P.StationName, ZT());
      SetField(P.ReadOnlyDirs, ZT());
      P.ServerTimeout = I32();
      return R16(CvxSessSetNetParams(S, &P));
    }
    case CvxRq::SessFindRltnHdl:
      return R16(CvxSessFindRltnHdl(S, ZT().c_str()));
    case CvxRq::SessSetSettings: {
      auto [Case, Caret, Auto, Timeout] = std::tuple{I16(), I16(), I16(), I32()};
      return R16(CvxSessSetSettings(S, static_cast<TCvxBool>(Case), static_cast<TCvxBool>(Caret),
                                    static_cast<TCvxBool>(Auto), Timeout));
    }
    case CvxRq::SessCreateStatement:
      return R16(CvxSessCreateStatement(S));
    case CvxRq::SessGetDefaultNetParams: {
      TCvxNetParams P{};
      R16(CvxSessGetDefaultNetParams(S, &P));
      RZT(FieldText(P.NetDirs));
      RZT(FieldText(P.PrivateDir));
      R32(static_cast<int32_t>(P.StationNo));
      RZT(FieldText(P.StationName));
      RZT(FieldText(P.ReadOnlyDirs));
      return R32(P.ServerTimeout);
    }
    case CvxRq::SessBackupDatabase: {
      auto [Type, Path] = std::tuple{I16(), ZT()};
      return R16(CvxSessBackupDatabase(S, Type, Path.c_str()));
    }
    case CvxRq::IndexGetInfo:
      R16(kNotSupportedRemote);
      return;
    case CvxRq::SessGetStaticLinks:
      R16(kNotSupportedRemote);
      return RText(u"");
    default:
      // Requests the local interface has no function for.
      return R16(kNotSupportedRemote);
  }
}

void TRequest::Relation() {
  const bool ByIndex = C.Code == CvxRq::RltnGetName || C.Code == CvxRq::RltnGetParentRltn ||
                       C.Code == CvxRq::RltnGetTableInfo || C.Code == CvxRq::RltnRefreshIndex ||
                       C.Code == CvxRq::RltnIsAdlRltn || C.Code == CvxRq::RltnGetRelationTableName;
  const int16_t H = ByIndex ? RltnIdx() : I16();
  switch (C.Code) {
    case CvxRq::RltnGetName: {
      auto [Len, Full] = std::tuple{I16(), Word()};
      TText T(Len);
      R16(CvxRltnGetName(H, T.Ptr(), Len, static_cast<TCvxBool>(Full)));
      return RText(T.Str());
    }
    case CvxRq::RltnGetParentRltn: {
      auto [PMax, CMax] = std::tuple{I16(), I16()};
      TText P(PMax), Ch(CMax);
      const int16_t r = CvxRltnGetParentRltn(H, P.Ptr(), Ch.Ptr(), PMax, CMax);
      R16(r);
      if (r <= 0) return;
      RZT(P.Str());
      return RZT(Ch.Str());
    }
    case CvxRq::RltnRestructure: {
      TCvxTableInfo Info{};
      SetField(Info.FileName, ZT());
      Info.Level = I16();
      SetField(Info.Language, ZT());
      Info.EncryptionMethod = Byte();
      Info.Capacity = I32();
      const std::u16string Key = ZT();
      std::vector<TCvxFieldSpec> F;
      std::vector<TCvxKeySpec> K;
      std::vector<TCvxCheckSpec> Ch;
      std::vector<TCvxIntegrityRuleSpec> R;
      SpecLists(F, K, Ch, R);
      return R16(CvxRltnRestructure(H, &Info, Key.c_str(), Items(F), static_cast<int16_t>(F.size()), Items(K),
                                    static_cast<int16_t>(K.size()), Items(Ch), static_cast<int16_t>(Ch.size()),
                                    Items(R), static_cast<int16_t>(R.size()), nullptr));
    }
    case CvxRq::RltnGetCheckCount:
      return R16(CvxRltnGetCheckCount(H));
    case CvxRq::RltnGetCheckSpec: {
      TCvxCheckSpec Spec{};
      const int16_t r = CvxRltnGetCheckSpec(H, I16(), &Spec);
      R16(r);
      if (r < 0) return;
      const TBytes Image = CvxRemoteImage::Encode(Spec);
      return Out.WriteLPData(Image.data(), static_cast<int32_t>(Image.size()));
    }
    case CvxRq::RltnGetFullTextIndexCount:
      return R16(CvxRltnGetFullTextIndexCount(H));
    case CvxRq::RltnGetFulltextIndexSpec: {
      TCvxFullTextIndexSpec Spec{};
      const int16_t r = CvxRltnGetFulltextIndexSpec(H, I16(), &Spec);
      R16(r);
      if (r < 0) return;
      RZT(FieldText(Spec.Name));
      RZT(FieldText(Spec.Fields));
      RZT(FieldText(Spec.Separators));
      return RZT(FieldText(Spec.Dictionary));
    }
    case CvxRq::RltnGetIndexNames: {
      const int16_t MaxLen = I16();
      TText T(MaxLen);
      R16(CvxRltnGetIndexNames(H, T.Ptr(), MaxLen));
      return RText(T.Str());
    }
    case CvxRq::RltnFullTextIndexGetIndexNames: {
      // A list of zero-ended names: what the local function wrote is what
      // precedes the first unit it left as it was.
      const int16_t MaxLen = I16();
      std::vector<TCvxChar> List(static_cast<size_t>(std::max<int16_t>(MaxLen, 0)) + 1, kUntouched);
      R16(CvxRltnFullTextIndexGetIndexNames(H, List.data(), MaxLen));
      return RUnits(std::u16string(List.data(), std::find(List.begin(), List.end(), kUntouched) - List.begin()));
    }
    case CvxRq::RltnGetIndexDesc: {
      auto [Name, MaxLen, Readable, IncludeLen] = std::tuple{ZT(), I16(), I16(), I16()};
      TText T(MaxLen);
      R16(CvxRltnGetIndexDesc(H, Name.c_str(), T.Ptr(), MaxLen, static_cast<TCvxBool>(Readable),
                              static_cast<TCvxBool>(IncludeLen)));
      return RText(T.Str());
    }
    case CvxRq::RltnCreateIndex: {
      auto [Name, Desc, Unique] = std::tuple{ZT(), ZT(), I16()};
      return R16(CvxRltnCreateIndex(H, Name.c_str(), Desc.c_str(), static_cast<TCvxBool>(Unique), 0, nullptr));
    }
    case CvxRq::RltnDeleteIndex:
      return R16(CvxRltnDeleteIndex(H, ZT().c_str()));
    case CvxRq::RltnGetTableInfo: {
      TCvxTableInfo Info{};
      const int16_t r = CvxRltnGetTableInfo(H, &Info);
      R16(r);
      if (r < 0) return;
      RZT(FieldText(Info.FileName));
      R16(Info.Level);
      RZT(FieldText(Info.Language));
      Out.WriteByte(Info.EncryptionMethod);
      return R32(Info.Capacity);
    }
    case CvxRq::RltnDeleteFulltextIndex:
      return R16(CvxRltnDeleteFulltextIndex(H, ZT().c_str()));
    case CvxRq::RltnGetIntegrityRuleCount:
      return R16(CvxRltnGetIntegrityRuleCount(H));
    case CvxRq::RltnGetIntegrityRuleSpec: {
      TCvxIntegrityRuleSpec Spec{};
      const int16_t r = CvxRltnGetIntegrityRuleSpec(H, I16(), &Spec);
      R16(r);
      if (r < 0) return;
      RZT(FieldText(Spec.Name));
      RZT(FieldText(Spec.MasterTable));
      RZT(FieldText(Spec.MasterIndexSpec));
      RZT(FieldText(Spec.IndexSpec));
      R16(Spec.InsertAction);
      R16(Spec.UpdateAction);
      return R16(Spec.DeleteAction);
    }
    case CvxRq::RltnGetMasterLink: {
      auto [Master, PMax, CMax] = std::tuple{I16(), I16(), I16()};
      TText P(PMax), Ch(CMax);
      R16(CvxRltnGetMasterLink(H, Master, P.Ptr(), Ch.Ptr(), PMax, CMax));
      RText(P.Str());
      return RText(Ch.Str());
    }
    case CvxRq::RltnRefreshIndex: {
      const std::u16string Name = ZT();
      return R16(CvxRltnRefreshIndex(H, Name.empty() ? nullptr : Name.c_str(), nullptr));
    }
    case CvxRq::RltnCreateFullTextIndex: {
      TCvxFullTextDefinition D{};
      SetField(D.IndexTable, ZT());
      SetField(D.Relation, ZT());
      // Comma-separated on the wire, zero-separated in the record.
      std::u16string Fields = ZT();
      std::replace(Fields.begin(), Fields.end(), u',', u'\0');
      std::copy_n(Fields.data(), std::min<size_t>(Fields.size(), 254), D.FieldList);
      SetField(D.ExtendedCharSet, ZT());
      SetField(D.ContraIndex, ZT());
      D.ContraIndexIsAnsi = In.ReadBool();
      SetField(D.MaskField, ZT());
      D.MaxReference = I32();
      D.WorkStep = I32();
      D.UseExistingIndexTable = In.ReadBool();
      D.IncludeNewWords = In.ReadBool();
      D.ScanHtml = In.ReadBool();
      D.ScanRTF = In.ReadBool();
      D.MinimalMode = In.ReadBool();
      D.RecordsRead = I32();
      D.SizeOfIndexTable = I32();
      D.SizeOfRelTable = I32();
      R16(CvxRltnCreateFullTextIndex(H, &D, nullptr));
      const TBytes Image = CvxRemoteImage::Encode(D);
      return Out.WriteLPData(Image.data(), static_cast<int32_t>(Image.size()));
    }
    case CvxRq::RltnCreateFullTextIndex2: {
      auto [Name, Fields, Dictionary, Separators] = std::tuple{ZT(), ZT(), ZT(), ZT()};
      return R16(CvxRltnCreateFullTextIndex2(H, Name.c_str(), Fields.c_str(), Dictionary.c_str(), Separators.c_str(),
                                             Progress, &C));
    }
    case CvxRq::RltnRefreshFullTextIndex:
      return R16(CvxRltnRefreshFullTextIndex(H, ZT().c_str(), Progress, &C));
    case CvxRq::RltnRecordCount:
      return R32(CvxRltnRecordCount(H));
    case CvxRq::RltnFullTextIndexGetRelationNames: {
      auto [Index, MaxLen] = std::tuple{I16(), I16()};
      TText T(MaxLen);
      R16(CvxRltnFullTextIndexGetRelationNames(H, Index, T.Ptr(), MaxLen));
      return RZT(T.Str());
    }
    case CvxRq::RltnClose:
      return R16(CvxRltnClose(H));
    case CvxRq::RltnGetRelationTableName: {
      auto [Field, MaxLen] = std::tuple{ZT(), I16()};
      TText T(MaxLen);
      R16(CvxRltnGetRelationTableName(H, Field.c_str(), T.Ptr(), MaxLen));
      return RText(T.Str());
    }
    case CvxRq::RltnActivateEditLocks:
      return R16(CvxRltnActivateEditLocks(H, Byte()));
    case CvxRq::RltnGetInfo:
      R16(kNotSupportedRemote);
      return Out.WriteLPData(nullptr, 0);
    default:
      return R16(kNotSupportedRemote);
  }
}

// The requests that carry the table handle alone.
bool TRequest::Generic() {
  using F16 = int16_t (*)(int16_t);
  using F32 = int32_t (*)(int16_t);
  struct TEntry {
    int16_t Code;
    F16 Short;
    F32 Long;
  };
  static const TEntry Entries[] = {
      {CvxRq::TableDelete, CvxTableDelete, nullptr},
      {CvxRq::TableAppend, CvxTableAppend, nullptr},
      {CvxRq::TableAppendConfirm, CvxTableAppendConfirm, nullptr},
      {CvxRq::TableAppendCancel, CvxTableAppendCancel, nullptr},
      {CvxRq::TableDeleteRecord, CvxTableDeleteRecord, nullptr},
      {CvxRq::TableEdit, CvxTableEdit, nullptr},
      {CvxRq::TableEditConfirm, CvxTableEditConfirm, nullptr},
      {CvxRq::TableEditCancel, CvxTableEditCancel, nullptr},
      {CvxRq::TableGetNumFields, CvxTableGetNumFields, nullptr},
      {CvxRq::TableClearRange, CvxTableClearRange, nullptr},
      {CvxRq::TableGetRltnHdl, CvxTableGetRltnHdl, nullptr},
      {CvxRq::TableUnmark, CvxTableUnmark, nullptr},
      {CvxRq::TableAppendDuplicate, CvxTableAppendDuplicate, nullptr},
      {CvxRq::TableGetRecordSize, CvxTableGetRecordSize, nullptr},
      {CvxRq::TableEmpty, CvxTableEmpty, nullptr},
      {CvxRq::TableCanModify, CvxTableCanModify, nullptr},
      {CvxRq::TableIsSequenced, CvxTableIsSequenced, nullptr},
      {CvxRq::TableGetRltnVersion, CvxTableGetRltnVersion, nullptr},
      {CvxRq::TableGetRowCount, nullptr, CvxTableGetRowCount},
      {CvxRq::TableFirst, nullptr, CvxTableFirst},
      {CvxRq::TableLast, nullptr, CvxTableLast},
      {CvxRq::TableGetRecordNo, nullptr, CvxTableGetRecordNo},
      {CvxRq::TableGetAutoNo, nullptr, CvxTableGetAutoNo},
      {CvxRq::TableGetSequenceNo, nullptr, CvxTableGetSequenceNo},
  };
  for (const TEntry& E : Entries) {
    if (E.Code != C.Code) continue;
    const int16_t T = I16();
    if (E.Short)
      R16(E.Short(T));
    else
      R32(E.Long(T));
    return true;
  }
  return false;
}

void TRequest::Table() {
  if (C.Code == CvxRq::TableCreate) {
    auto [H, Name] = std::tuple{I16(), ZT()};
    return R16(CvxTableCreate(H, Name.c_str()));
  }
  const int16_t T = I16();
  switch (C.Code) {
    case CvxRq::TableFindLinkedRecordId: {
      auto [Field, Id] = std::tuple{I16(), ZT()};
      int16_t Kind = 0;
      R32(CvxTableFindLinkedRecordId(T, Field, Id.c_str(), &Kind));
      return R16(Kind);
    }
    case CvxRq::TableGetAccess: {
      TText Name(255);
      R16(CvxTableGetAccess(T, Name.Ptr(), 255));
      return RText(Name.Str());
    }
    case CvxRq::TableMoveBy:
      return R32(CvxTableMoveBy(T, I32()));
    case CvxRq::TableSetRecNo:
      return R32(CvxTableSetRecNo(T, I32()));
    case CvxRq::TableGetFieldSpec: {
      TCvxFieldSpec S{};
      const int16_t r = CvxTableGetFieldSpec(T, I16(), &S);
      R16(r);
      if (r < 0) return;
      R16(S.No);
      RZT(FieldText(S.Name));
      Out.WriteByte(S.Options);
      RZT(FieldText(S.RangeOrFormula));
      RZT(FieldText(S.SelectOrLink));
      R16(S.FldType);
      R32(S.Param);
      R16(S.InternalPosition);
      return R16(S.InternalSize);
    }
    case CvxRq::TableAppendLinked:
      return R16(CvxTableAppendLinked(T, I16()));
    case CvxRq::TableCompareBookmarks: {
      auto [Name, B1, B2] = std::tuple{ZT(), I32(), I32()};
      return R16(CvxTableCompareBookmarks(T, Name.c_str(), B1, B2));
    }
    case CvxRq::TableSetRange: {
      const int32_t Size = I32();
      auto [Lower, Upper, Start, End] = std::tuple{Data(), Data(), I16(), I16()};
      return R16(CvxTableSetRange(T, Lower.empty() ? nullptr : Lower.data(), Upper.empty() ? nullptr : Upper.data(),
                                  Size, Start, End));
    }
    case CvxRq::TableSetWordFilter: {
      auto [Index, Words, Mode] = std::tuple{ZT(), ZT(), I16()};
      return R16(CvxTableSetWordFilter(T, Index.c_str(), Words.c_str(), Mode));
    }
    case CvxRq::TableLock: {
      auto [Type, Timeout] = std::tuple{I16(), I16()};
      return R16(CvxTableLock(T, Type, Timeout));
    }
    case CvxRq::TableGotoMark: {
      auto [Delta, Restart] = std::tuple{I32(), I16()};
      return R32(CvxTableGotoMark(T, Delta, static_cast<TCvxBool>(Restart)));
    }
    case CvxRq::TableDeleteMarkedRecs:
      return R16(CvxTableDeleteMarkedRecs(T, nullptr, static_cast<TCvxBool>(Word())));
    case CvxRq::TableCheckReplacement:
      return R16(CvxTableCheckReplacement(T, ZT().c_str()));
    case CvxRq::TableReplace: {
      auto [Selection, Replacement, Trans] = std::tuple{ZT(), ZT(), I16()};
      return R32(CvxTableReplace(T, Selection.c_str(), Replacement.c_str(), nullptr, static_cast<TCvxBool>(Trans)));
    }
    case CvxRq::TableLocateRec2: {
      auto [Name, Size, Record, Count, Exact] = std::tuple{ZT(), I32(), Data(), I16(), In.ReadBool()};
      (void)Size;
      TCvxBool E = Exact ? 1 : 0;
      R32(CvxTableLocateRec2(T, Name.c_str(), Record.empty() ? nullptr : Record.data(), Count, &E));
      return Out.WriteBool(E != 0);
    }
    case CvxRq::TableGetUsage: {
      auto Usage = std::make_unique<TCvxTableUsage>();
      const int16_t r = CvxTableGetUsage(T, Usage.get());
      R16(r);
      if (r < 0) return;
      const TBytes Image = CvxRemoteImage::Encode(*Usage);
      R32(static_cast<int32_t>(Image.size()));
      return Out.WriteLPData(Image.data(), static_cast<int32_t>(Image.size()));
    }
    case CvxRq::TableUnlock:
      return R16(CvxTableUnlock(T, I16()));
    case CvxRq::TableGetRltnName: {
      auto [MaxLen, Full] = std::tuple{I16(), Word()};
      TText Name(MaxLen);
      R16(CvxTableGetRltnName(T, Name.Ptr(), MaxLen, static_cast<TCvxBool>(Full)));
      return RText(Name.Str());
    }
    case CvxRq::TableIsMarked:
      return R16(CvxTableIsMarked(T, I32()));
    case CvxRq::TableGetFieldNo:
      return R16(CvxTableGetFieldNo(T, ZT().c_str()));
    case CvxRq::TableCreateRelTable: {
      auto [Size, Record, Field] = std::tuple{I32(), Data(), ZT()};
      (void)Size;
      return R16(CvxTableCreateRelTable(T, Record.empty() ? nullptr : Record.data(), Field.c_str()));
    }
    default:
      return TableMore();
  }
}

void TRequest::TableMore() {
  In.Stream().SetPosition(4);
  const int16_t T = I16();
  switch (C.Code) {
    case CvxRq::TableChangeRelEntry: {
      auto [Prim, Old, New] = std::tuple{I32(), I32(), I32()};
      return R16(CvxTableChangeRelEntry(T, Prim, Old, New));
    }
    case CvxRq::TableMarkFullText: {
      const TBytes Image = Data();
      TCvxFullTextSearch Search{};
      CvxRemoteImage::Decode(Image.data(), static_cast<int32_t>(Image.size()), Search);
      return R32(CvxTableMarkFullText(T, &Search, static_cast<TCvxBool>(Word()), nullptr));
    }
    case CvxRq::TableLink: {
      auto [Master, RecNo, Link, Sort] = std::tuple{I16(), I32(), ZT(), ZT()};
      return R16(CvxTableLink(T, Master, RecNo, Link.c_str(), Sort.c_str()));
    }
    case CvxRq::TableExportToCvx: {
      auto [Path, Count] = std::tuple{ZT(), I32()};
      const TBytes Image = Data();
      std::vector<int16_t> Columns(std::min<size_t>(static_cast<size_t>(std::max(Count, 0)), Image.size() / 2));
      for (size_t i = 0; i < Columns.size(); ++i)
        Columns[i] = TkqMemory::ReadInt16(Image.data(), static_cast<int32_t>(2 * i));
      const std::u16string Condition = ZT();
      return R32(CvxTableExportToCvx(T, Path.c_str(), Items(Columns), static_cast<int16_t>(Columns.size()),
                                     Condition.c_str(), nullptr));
    }
    case CvxRq::TableSetNextRecordId: {
      auto [Field, Id] = std::tuple{I16(), I32()};
      return R16(CvxTableSetNextRecordId(T, Field, Id));
    }
    case CvxRq::TableGetRecord: {
      const int32_t Size = std::clamp(I32(), 0, static_cast<int32_t>(OS_PIPE_MAX_MESSAGE / 2));
      TBytes Record(static_cast<size_t>(Size));
      const int16_t r = CvxTableGetRecord(T, Record.data(), Size);
      R16(r);
      if (r < 0) return;
      return Out.WriteLPData(Record.data(), Size);
    }
    case CvxRq::TableSetRecord: {
      auto [Size, Record] = std::tuple{I32(), Data()};
      return R16(CvxTableSetRecord(T, Record.data(), std::min(Size, static_cast<int32_t>(Record.size()))));
    }
    case CvxRq::TableGetEnumValue: {
      auto [Field, Text] = std::tuple{I16(), ZT()};
      return R16(CvxTableGetEnumValue(T, Field, Text.c_str()));
    }
    case CvxRq::TableGetDataType:
      return R16(CvxTableGetDataType(T, I16()));
    case CvxRq::TableSetAutoNo:
      return R16(CvxTableSetAutoNo(T, I32()));
    case CvxRq::TableActivateFilter:
      return R16(CvxTableActivateFilter(T, static_cast<TCvxBool>(I16())));
    case CvxRq::TableSetIndex: {
      auto [Name, Reverse] = std::tuple{ZT(), I16()};
      return R16(CvxTableSetIndex(T, Name.c_str(), static_cast<TCvxBool>(Reverse)));
    }
    case CvxRq::TableSetSQLFilter: {
      auto [Filter, Mode, Background] = std::tuple{ZT(), I16(), I16()};
      return R16(CvxTableSetSQLFilter(T, Filter.c_str(), Mode, static_cast<TCvxBool>(Background)));
    }
    case CvxRq::TableSetSequenceNo:
      return R32(CvxTableSetSequenceNo(T, I32()));
    case CvxRq::TableGetLinkInfo1: {
      auto [Field, Id, MaxLen] = std::tuple{I16(), I32(), I16()};
      TText Info(MaxLen);
      R16(CvxTableGetLinkInfo1(T, Field, Id, Info.Ptr(), MaxLen));
      return RText(Info.Str());
    }
    case CvxRq::TableRefresh:
      return R16(CvxTableRefresh(T, static_cast<TCvxBool>(I16())));
    case CvxRq::TableLocateRec3: {
      auto [Condition, Mode] = std::tuple{ZT(), I16()};
      return R16(CvxTableLocateRec3(T, Condition.c_str(), Mode));
    }
    case CvxRq::TableSetSortOrder:
      return R16(CvxTableSetSortOrder(T, ZT().c_str()));
    case CvxRq::TableInitGetBlob: {
      auto [Field, Max] = std::tuple{I16(), I32()};
      int16_t Type = 0;
      const int32_t r = CvxTableInitGetBlob(T, Field, Max, &Type);
      C.Blobs[T] = TConnection::TBlob{Field, std::max(r, 0), false, {}};
      R32(r);
      return Out.WriteWord(static_cast<uint16_t>(Type));
    }
    case CvxRq::TableGetBlobChunk: {
      // The local transfer hands the whole value at once: the server reads
      // it with the first chunk and serves the chunks from its copy.
      auto [Offset, Size] = std::tuple{I32(), I32()};
      TConnection::TBlob& B = C.Blobs[T];
      if (!B.Read) {
        B.Bytes.resize(static_cast<size_t>(B.Size));
        const int16_t r = CvxTablePerformGetBlob(T, B.Bytes.data(), B.Size);
        if (r < 0) return R16(r);
        B.Read = true;
      }
      if (Offset < 0 || Size < 0 || Offset > B.Size || Size > B.Size - Offset) return R16(kBufferTooSmall);
      R16(0);
      return Out.WriteData(B.Bytes.data() + Offset, Size);
    }
    case CvxRq::TableGetBlobDone:
      C.Blobs.erase(T);
      return R16(0);
    case CvxRq::TableInitSetBlob: {
      auto [Field, Size] = std::tuple{I16(), I32()};
      if (Size <= 0) return R16(CvxTableSetBlob(T, Field, u"", 0));
      C.Blobs[T] = TConnection::TBlob{Field, Size, false, TBytes(static_cast<size_t>(Size))};
      return R16(0);
    }
    case CvxRq::TableSetBlobChunk: {
      auto [Start, Chunk] = std::tuple{I32(), Data()};
      auto It = C.Blobs.find(T);
      if (It == C.Blobs.end()) return R16(-56);
      TConnection::TBlob& B = It->second;
      if (Start < 0 || Start > B.Size || static_cast<int32_t>(Chunk.size()) > B.Size - Start)
        return R16(kBufferTooSmall);
      std::copy(Chunk.begin(), Chunk.end(), B.Bytes.begin() + Start);
      return R16(0);
    }
    case CvxRq::TableDoneSetBlob: {
      auto It = C.Blobs.find(T);
      if (It == C.Blobs.end()) return R16(-56);
      const TConnection::TBlob B = std::move(It->second);
      C.Blobs.erase(It);
      return R16(CvxTableSetBlob(T, B.FieldNo, B.Bytes.data(), B.Size));
    }
    default:
      R16(kNotSupportedRemote);
  }
}

void TRequest::Statement() {
  const int16_t St = I16();
  switch (C.Code) {
    case CvxRq::StmtGetErrorPos: {
      int32_t Row = 0, Col = 0;
      R16(CvxStmtGetErrorPos(St, &Row, &Col));
      R32(Row);
      return R32(Col);
    }
    case CvxRq::StmtUnprepare:
      return R16(CvxStmtUnprepare(St));
    case CvxRq::StmtSetSqlText:
      return R16(CvxStmtSetSqlText(St, LPW().c_str()));
    case CvxRq::StmtAddParam: {
      auto [Name, Type, Spec] = std::tuple{ZT(), I16(), I32()};
      return R16(CvxStmtAddParam(St, Name.c_str(), Type, Spec));
    }
    case CvxRq::StmtSetParam: {
      auto [Name, Value, Size] = std::tuple{ZT(), ZT(), I32()};
      return R16(CvxStmtSetParam(St, Name.c_str(), Size < 0 && Value.empty() ? nullptr : Value.c_str(), Size));
    }
    case CvxRq::StmtPrepare:
      return R16(CvxStmtPrepare(St, I16()));
    case CvxRq::StmtExecute:
      return R32(CvxStmtExecute(St));
    case CvxRq::StmtCreateResultTableHdl:
      return R16(CvxStmtCreateResultTableHdl(St));
    case CvxRq::StmtDelete:
      return R16(CvxStmtDelete(St));
    case CvxRq::StmtClearParams:
      return R16(CvxStmtClearParams(St));
    default:
      return R16(kNotSupportedRemote);
  }
}

}  // namespace

const TBytes& HangUp() {
  static const TBytes Marker = {0xFF, 0xFF, 0xFF};
  return Marker;
}

TBytes Int16Bytes(int16_t Value) { return {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8)}; }

TBytes Int32Bytes(int32_t Value) {
  return {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8), static_cast<uint8_t>(Value >> 16),
          static_cast<uint8_t>(Value >> 24)};
}

TBytes Frame(int16_t Kind, int16_t Echo, const TBytes& Fields) {
  TBytes B = Int16Bytes(Kind);
  const TBytes E = Int16Bytes(Echo);
  B.insert(B.end(), E.begin(), E.end());
  B.insert(B.end(), Fields.begin(), Fields.end());
  return B;
}

TCvxRemoteTestServer::TCvxRemoteTestServer() : FServerName(UniqueServerName()) {
  FServer = std::make_unique<TOsPipeServer>("\\\\" + Utf16ToUtf8(FServerName) + "\\pipe\\" +
                                            Utf16ToUtf8(CVX_SERVER_PIPE_NAME));
  FAcceptor = std::thread([this] { AcceptLoop(); });
}

TCvxRemoteTestServer::~TCvxRemoteTestServer() {
  FStop = true;
  FAcceptor.join();
  for (std::thread& T : FClients) T.join();
}

void TCvxRemoteTestServer::SetFault(TFaultScript Script) {
  std::lock_guard<std::mutex> Lock(FMutex);
  FFault = std::move(Script);
}

std::vector<TBytes> TCvxRemoteTestServer::Requests() {
  std::lock_guard<std::mutex> Lock(FMutex);
  return FRequests;
}

void TCvxRemoteTestServer::ClearRequests() {
  std::lock_guard<std::mutex> Lock(FMutex);
  FRequests.clear();
}

void TCvxRemoteTestServer::AcceptLoop() {
  while (!FStop) {
    const int32_t Handle = FServer->Accept(kPollMs);
    if (Handle < 0) continue;
    std::lock_guard<std::mutex> Lock(FMutex);
    FClients.emplace_back([this, Handle] { Serve(Handle); });
  }
}

void TCvxRemoteTestServer::Serve(int32_t Handle) {
  TConnection C;
  C.Handle = Handle;
  TOsPipeOverlapped Overlapped;
  std::vector<uint8_t> Buffer(OS_PIPE_MAX_MESSAGE);
  // From the first request left unanswered on, every wait of the client
  // ends in a time-out (it drops one reply more than it gets), so the
  // server moves the driven clock past its time-outs whenever it is idle.
  bool Silenced = false;
  while (!FStop) {
    pollfd P{Handle, POLLIN, 0};
    if (::poll(&P, 1, Silenced ? kSilentPollMs : kPollMs) <= 0) {
      if (Silenced) FClock.Advance(kJumpMs);
      continue;
    }
    uint32_t Got = 0;
    if (OsPipeRead(Handle, Overlapped, Buffer.data(), OS_PIPE_MAX_MESSAGE, kRequestMs, Got) != OS_ERROR_SUCCESS) break;
    const TBytes Request(Buffer.begin(), Buffer.begin() + Got);
    if (Got < 4) break;
    C.Code = static_cast<int16_t>(Request[2] | Request[3] << 8);
    std::optional<std::vector<TBytes>> Faulty;
    {
      std::lock_guard<std::mutex> Lock(FMutex);
      FRequests.push_back(Request);
      if (FFault) Faulty = FFault(C.Code, Request);
    }
    if (Faulty && !Faulty->empty() && Faulty->front() == HangUp()) break;
    Silenced = Silenced || (Faulty && Faulty->empty() && FDriven);
    if (Faulty) {
      for (const TBytes& M : *Faulty) WriteMessage(Handle, M);
      continue;
    }
    TkqMemoryStream InStream, OutStream;
    InStream.Write(Request.data(), static_cast<int32_t>(Request.size()));
    InStream.SetPosition(4);
    TCvxFormatter In(InStream), Out(OutStream);
    Out.WriteInt16(CVX_MSG_REPLY);
    Out.WriteInt16(C.Code);
    try {
      TRequest(C, In, Out).Serve();
    } catch (const std::exception&) {
      // A request the server cannot decode gets no reply, as from a server
      // that drops a broken connection.
      break;
    }
    WriteMessage(Handle, TBytes(OutStream.Memory(), OutStream.Memory() + OutStream.GetSize()));
  }
  if (C.Sess > 0) CvxSessDelete(C.Sess);
  OsPipeClose(Handle);
}

TDrivenClientTime::TDrivenClientTime(TCvxRemoteTestServer& Server) : FServer(Server) {
  TCvxClientNamedPipe::SetClock(&FServer.FClock);
  FServer.FDriven = true;
}

TDrivenClientTime::~TDrivenClientTime() {
  FServer.FDriven = false;
  TCvxClientNamedPipe::SetClock(nullptr);
}

namespace {

std::mutex SharedMutex;
std::unique_ptr<TCvxRemoteTestServer> Shared;

// The shared server stops when the tests end, while the engine's
// process-wide state that its connections release is still there.
class TSharedServerStop : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> Lock(SharedMutex);
    Shared.reset();
  }
};

[[maybe_unused]] const ::testing::Environment* const SharedServerStop =
    ::testing::AddGlobalTestEnvironment(new TSharedServerStop);

}  // namespace

TCvxRemoteTestServer* SharedServer() {
  static const bool Remote = [] {
    const char* Kind = std::getenv("CVX_FLATAPI_SESSION");
    return Kind && std::string(Kind) == "remote";
  }();
  if (!Remote) return nullptr;
  std::lock_guard<std::mutex> Lock(SharedMutex);
  if (!Shared) Shared = std::make_unique<TCvxRemoteTestServer>();
  return Shared.get();
}

}  // namespace CvxRemoteTest
