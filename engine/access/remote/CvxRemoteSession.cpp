// The remote session's frame (requests, replies, progress reports, handle
// re-coding), its life with the registry, the record images, and the
// server-level and session requests.
#include "engine/access/remote/CvxRemoteSession.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "engine/foundation/kqMemory.h"
#include "platform/os/RtlException.h"

using namespace CvxFlatApi;

namespace {

constexpr int16_t kMaxServerSession = CVX_MAX_SESSIONS;
// Slack for the fields around a reply's text.
constexpr int64_t kReplySlack = 64;

// Copies bytes, so the offset needs no alignment. The caller must keep Offset + sizeof Value
// within the image, which holds when the image has the size of the record the offset comes from.
template <class T>
void Put(std::vector<uint8_t>& Image, size_t Offset, const T& Value) {
  std::memcpy(Image.data() + Offset, &Value, sizeof Value);
}

// Leaves Value unchanged unless the whole field arrived: a 4-byte field at offset 8 needs a Size
// of 12, and with 11 it keeps its old value.
template <class T>
void Get(const uint8_t* Image, int32_t Size, size_t Offset, T& Value) {
  if (Offset + sizeof Value <= static_cast<size_t>(std::max(Size, 0)))
    std::memcpy(&Value, Image + Offset, sizeof Value);
}

// The zero fill also covers the padding between fields, which no Put writes.
template <class T>
std::vector<uint8_t> Image() {
  return std::vector<uint8_t>(sizeof(T), 0);
}

}  // namespace

// ---- Record images: every field at its offset of the record's natural
// layout, which is the layout on the wire.

namespace CvxRemoteImage {

// Each record's fields, in one list for both directions: Do(offset, field).
#define CVX_FIELD(F) Do(offsetof(std::remove_cvref_t<decltype(R)>, F), R.F)

// Lets one Fields template accept a record and a const record, so encoding and decoding walk the
// same list.
template <class T, class TRec>
concept RecordOf = std::is_same_v<std::remove_const_t<T>, TRec>;

// A field missing from such a list would go out as zero and be passed over on arrival, without any
// error.
template <RecordOf<TCvxDatabaseInfo> T, class D>
void Fields(T& R, D&& Do) {
  CVX_FIELD(ManagementLevel);
  CVX_FIELD(EncryptionMethod);
}

template <RecordOf<TCvxRltnInfo> T, class D>
void Fields(T& R, D&& Do) {
  CVX_FIELD(nRecs);
  CVX_FIELD(nFields);
  CVX_FIELD(RecSize);
  CVX_FIELD(FSize);
  CVX_FIELD(TotalSize);
  CVX_FIELD(MemoOkay);
  CVX_FIELD(BlobOkay);
}

template <RecordOf<TCvxCheckSpec> T, class D>
void Fields(T& R, D&& Do) {
  CVX_FIELD(ConstraintType);
  CVX_FIELD(Name);
  CVX_FIELD(SearchCondition);
}

template <RecordOf<TCvxFullTextDefinition> T, class D>
void Fields(T& R, D&& Do) {
  CVX_FIELD(IndexTable);
  CVX_FIELD(Relation);
  CVX_FIELD(FieldList);
  CVX_FIELD(ExtendedCharSet);
  CVX_FIELD(ContraIndex);
  CVX_FIELD(ContraIndexIsAnsi);
  CVX_FIELD(MaskField);
  CVX_FIELD(MaxReference);
  CVX_FIELD(WorkStep);
  CVX_FIELD(UseExistingIndexTable);
  CVX_FIELD(IncludeNewWords);
  CVX_FIELD(ScanHtml);
  CVX_FIELD(ScanRTF);
  CVX_FIELD(MinimalMode);
  CVX_FIELD(RecordsRead);
  CVX_FIELD(SizeOfIndexTable);
  CVX_FIELD(SizeOfRelTable);
}

template <RecordOf<TCvxFullTextSearch> T, class D>
void Fields(T& R, D&& Do) {
  CVX_FIELD(IndexTable);
  CVX_FIELD(RelationList);
  CVX_FIELD(Expression);
  CVX_FIELD(ExtendedCharSet);
  CVX_FIELD(Operators);
  CVX_FIELD(Mask);
}

template <RecordOf<TCvxTableUsage> T, class D>
void Fields(T& R, D&& Do) {
  CVX_FIELD(ItemCount);
  CVX_FIELD(UserCount);
  CVX_FIELD(ReadCount);
  CVX_FIELD(UpgradeCount);
  CVX_FIELD(WriteCount);
  CVX_FIELD(WaitCount);
  CVX_FIELD(WaitWriteCount);
  CVX_FIELD(UpdateCount);
  CVX_FIELD(UserInfo);
}

#undef CVX_FIELD

// Texts of a decoded record end inside their arrays, whatever came.
void Terminate(TCvxCheckSpec& R) {
  R.Name[40] = 0;
  R.SearchCondition[255] = 0;
}
void Terminate(auto&) {}

template <class TRec>
std::vector<uint8_t> EncodeFields(const TRec& R) {
  auto I = Image<TRec>();
  Fields(R, [&](size_t Offset, const auto& Value) { Put(I, Offset, Value); });
  return I;
}

// Decodes into the record in place, so fields beyond Size keep their values. Terminate comes last
// because the copied texts may fill their arrays.
template <class TRec>
void DecodeFields(const uint8_t* Image, int32_t Size, TRec& R) {
  Fields(R, [&](size_t Offset, auto& Value) { Get(Image, Size, Offset, Value); });
  Terminate(R);
}

std::vector<uint8_t> Encode(const TCvxDatabaseInfo& R) { return EncodeFields(R); }
std::vector<uint8_t> Encode(const TCvxRltnInfo& R) { return EncodeFields(R); }
std::vector<uint8_t> Encode(const TCvxCheckSpec& R) { return EncodeFields(R); }
std::vector<uint8_t> Encode(const TCvxFullTextDefinition& R) { return EncodeFields(R); }
std::vector<uint8_t> Encode(const TCvxFullTextSearch& R) { return EncodeFields(R); }
std::vector<uint8_t> Encode(const TCvxTableUsage& R) { return EncodeFields(R); }
void Decode(const uint8_t* Image, int32_t Size, TCvxDatabaseInfo& R) { DecodeFields(Image, Size, R); }
void Decode(const uint8_t* Image, int32_t Size, TCvxRltnInfo& R) { DecodeFields(Image, Size, R); }
void Decode(const uint8_t* Image, int32_t Size, TCvxCheckSpec& R) { DecodeFields(Image, Size, R); }
void Decode(const uint8_t* Image, int32_t Size, TCvxFullTextDefinition& R) { DecodeFields(Image, Size, R); }
void Decode(const uint8_t* Image, int32_t Size, TCvxFullTextSearch& R) { DecodeFields(Image, Size, R); }
void Decode(const uint8_t* Image, int32_t Size, TCvxTableUsage& R) { DecodeFields(Image, Size, R); }

// Packs the values without gaps, 3 of them into 6 bytes. A null Values gives Count zeros, and a
// negative Count an empty image.
std::vector<uint8_t> Int16s(const int16_t* Values, int32_t Count) {
  std::vector<uint8_t> I(2 * static_cast<size_t>(std::max(Count, 0)));
  for (int32_t i = 0; Values && i < Count; ++i) TkqMemory::WriteInt16(I.data(), 2 * i, Values[i]);
  return I;
}

std::vector<uint8_t> Int32s(const int32_t* Values, int32_t Count) {
  std::vector<uint8_t> I(4 * static_cast<size_t>(std::max(Count, 0)));
  for (int32_t i = 0; Values && i < Count; ++i) TkqMemory::WriteInt32(I.data(), 4 * i, Values[i]);
  return I;
}

// The inverse of SetNames. An empty name ends the list, so nothing after two zeros in a row is
// taken.
std::u16string NamesText(const TCvxChar (&List)[256]) {
  std::u16string Names;
  size_t i = 0;
  while (i < 256 && List[i] != 0) {
    if (!Names.empty()) Names += u',';
    while (i < 256 && List[i] != 0) Names += List[i++];
    ++i;
  }
  return Names;
}

// The list keeps room for its second zero.
void SetNames(TCvxChar (&List)[256], std::u16string Text) {
  std::replace(Text.begin(), Text.end(), u',', u'\0');
  // Writes the text alone: "a,b" sets three units. List must be zero beforehand, since the units
  // behind the text supply the terminators.
  std::copy_n(Text.data(), std::min<size_t>(Text.size(), 254), List);
}

}  // namespace CvxRemoteImage

// ---- Life

TCvxRemoteSession::TCvxRemoteSession(const std::u16string& Location)
    : FLocation(Location), FStream(std::make_unique<TkqMemoryStream>()) {
  // One byte beyond the buffer size, for the extra byte that ReceiveReply asks for.
  FStream->SetCapacity(CVX_REMOTE_BUFFER_SIZE + 1);
  FFormatter = std::make_unique<TCvxFormatter>(*FStream);
}

TCvxRemoteSession::~TCvxRemoteSession() { FConn.reset(); }

// Takes what stands before the first @, so "db@host" gives "db". Without an @ the whole location
// is the database and ServerPart is empty.
std::u16string TCvxRemoteSession::DatabasePart(const std::u16string& Location) {
  return Location.substr(0, Location.find(u'@'));
}

std::u16string TCvxRemoteSession::ServerPart(const std::u16string& Location) {
  const size_t At = Location.find(u'@');
  return At == std::u16string::npos ? std::u16string() : Location.substr(At + 1);
}

// Connects and opens a session on the server. Answers the server's handle, or zero or an error
// with the pipe closed again.
int16_t TCvxRemoteSession::Initialize(uint16_t SessionHdl) {
  FConnectionId = -1;
  FLocalSessHdl = static_cast<int16_t>(SessionHdl);
  try {
    FConn = std::make_unique<TCvxClientNamedPipe>(ServerPart(FLocation), CVX_SERVER_PIPE_NAME);
    FConn->Connect();
  } catch (...) {
    // No server listens there: no session can be made, nothing timed out.
    FConn.reset();
    return kCannotCreateSession;
  }
  const std::u16string Db = DatabasePart(FLocation);
  int16_t r = RequestSession(Db.c_str());
  // A server handle outside the registry's range could not be re-coded.
  if (r > kMaxServerSession) r = CVX_REMOTE_BAD_REPLY;
  if (r > 0) {
    // ServerRltnHdl builds on this value, so it must be set before a relation request goes out.
    FRemoteSessHdl = r;
    return r;
  }
  FConn->Disconnect();
  return r;
}

// With the connection gone, Transmit and ReceiveRaw answer that there is no reply.
void TCvxRemoteSession::Uninitialize() {
  FConn.reset();
  FRemoteSessHdl = 0;
}

// ---- Frame

void TCvxRemoteSession::BeginRequest(int16_t Code) {
  // Request and reply share this stream, so what is still needed of the last reply must be read
  // before the next request begins.
  FStream->SetPosition(0);
  FStream->SetSize(0);
  FFormatter->WriteInt16(CVX_MSG_REQUEST);
  FFormatter->WriteInt16(Code);
  // Kept for ReceiveReply, which compares it with the code echoed in the reply.
  FLastRequestNo = Code;
  ++FCountRequests;
}

// Raises the buffer size if needed, and does not lower it: 200 bytes ask for 264, and the largest
// pipe message is the ceiling.
void TCvxRemoteSession::Reserve(int64_t Bytes) {
  const int64_t Wanted = std::min<int64_t>(Bytes + kReplySlack, OS_PIPE_MAX_MESSAGE);
  if (Wanted > FBufferSize) FBufferSize = static_cast<int32_t>(Wanted);
}

int16_t TCvxRemoteSession::Transmit(int32_t Expected) noexcept {
  if (!FConn) return CVX_REMOTE_NO_REPLY;
  try {
    FConn->SendBuffer(FStream->Memory(), static_cast<int32_t>(FStream->GetSize()));
  } catch (...) {
    return CVX_REMOTE_NO_REPLY;
  }
  return ReceiveReply(Expected);
}

int16_t TCvxRemoteSession::ReceiveReply(int32_t Expected) noexcept {
  // Expected counts the bytes after the 4-byte frame, and a negative one means unknown. An
  // Expected of 2 makes Size 6, and 7 bytes are asked for.
  const int32_t Size = Expected >= 0 ? Expected + 4 : FBufferSize;
  try {
    // One byte more than the reply may have, so that a longer one shows.
    if (FStream->Capacity() < Size + 1) FStream->SetCapacity(Size + 1);
    const int32_t Got = FConn->ReceiveBuffer(FStream->Memory(), Size + 1);
    if (Got <= 0) return CVX_REMOTE_NO_REPLY;
    if (Got > Size) return CVX_REMOTE_BAD_REPLY;
    FStream->SetSize(Got);
    // The two frame reads below move the position to byte 4, where the reply's own fields start.
    FStream->SetPosition(0);
  } catch (...) {
    return CVX_REMOTE_NO_REPLY;
  }
  try {
    const int16_t Kind = FFormatter->ReadInt16();
    const int16_t Echo = FFormatter->ReadInt16();
    // A reply to another request must not be read with this one's layout.
    if (Echo != FLastRequestNo) return CVX_REMOTE_BAD_REPLY;
    if (Kind == CVX_MSG_REPLY) return 0;
    const bool WithProgress =
        FLastRequestNo == CvxRq::RltnCreateFullTextIndex2 || FLastRequestNo == CvxRq::RltnRefreshFullTextIndex;
    // Answers 1 for a progress report, after which more messages follow, and 0 for the final
    // reply.
    return Kind == CVX_MSG_PROGRESS && WithProgress ? 1 : CVX_REMOTE_BAD_REPLY;
  } catch (...) {
    return CVX_REMOTE_BAD_REPLY;
  }
}

// Sends once, then receives until something other than a progress report arrives. An exception
// thrown by ProgressFunc also ends the loop as a bad reply.
int16_t TCvxRemoteSession::TransmitWithProgress(TCvxProgressFunc2 ProgressFunc, void* ProgressParam) noexcept {
  int16_t r = Transmit();
  while (r == 1) {
    try {
      const int32_t Achieved = FFormatter->ReadInt32();
      const int32_t Total = FFormatter->ReadInt32();
      if (ProgressFunc) ProgressFunc(Achieved, Total, ProgressParam);
    } catch (...) {
      return CVX_REMOTE_BAD_REPLY;
    }
    // Each report has reused the stream, so both numbers had to be read before this receive.
    r = ReceiveReply(-1);
  }
  return r;
}

// Receives a message that has no frame. It goes through a buffer of its own, so Data is written
// after the length has been accepted, and the stream keeps its content.
int32_t TCvxRemoteSession::ReceiveRaw(void* Data, int32_t Size) noexcept {
  if (!FConn || Size < 0) return CVX_REMOTE_NO_REPLY;
  try {
    std::vector<uint8_t> Buffer(static_cast<size_t>(Size) + 1);
    const int32_t Got = FConn->ReceiveBuffer(Buffer.data(), Size + 1);
    if (Got > Size) return CVX_REMOTE_BAD_REPLY;
    if (Got > 0 && Data) std::memcpy(Data, Buffer.data(), static_cast<size_t>(Got));
    return Got;
  } catch (...) {
    return CVX_REMOTE_NO_REPLY;
  }
}

// ---- Handle re-coding

int16_t TCvxRemoteSession::ServerTableHdl(int32_t Hdl) const { return static_cast<int16_t>(Hdl % 256); }

// Swaps the session part and keeps the index: with server session 3, local handle 261 becomes 2 *
// 256 + 5 = 517.
int16_t TCvxRemoteSession::ServerRltnHdl(int32_t Hdl) const {
  return static_cast<int16_t>((FRemoteSessHdl - 1) * 256 + Hdl % 256);
}

// Table handles count sessions from 1: with local session 4, a reply of 258 becomes 4 * 256 + 2 =
// 1026. Zero and errors pass through unchanged.
int16_t TCvxRemoteSession::LocalTableHdl(int32_t Value) const {
  return Value <= 0 ? static_cast<int16_t>(Value) : static_cast<int16_t>(FLocalSessHdl * 256 + Value % 256);
}

// Relation handles count sessions from 0, hence the subtraction: with local session 1, a reply of
// 770 becomes 2.
int16_t TCvxRemoteSession::LocalRltnHdl(int32_t Value) const {
  return Value <= 0 ? static_cast<int16_t>(Value) : static_cast<int16_t>((FLocalSessHdl - 1) * 256 + Value % 256);
}

// ---- Reply texts

// Copies a length-prefixed UTF-16 reply field into the caller's buffer of
// MaxLen characters and a terminator; a missing buffer passes it over.
void TCvxRemoteSession::ReadText(TCvxFormatter& F, TCvxChar* Buffer, int32_t MaxLen) {
  if (Buffer && MaxLen >= 0)
    F.ReadLPWideString(Buffer, MaxLen);
  else
    F.ReadWideString();
}

void TCvxRemoteSession::ReadZTText(TCvxFormatter& F, TCvxChar* Buffer, int32_t MaxLen) {
  if (Buffer && MaxLen >= 0)
    F.ReadZTWideString(Buffer, MaxLen);
  else
    F.GetPWideChar();
}

// Consumes the field before looking at Result, so later fields stay in step. Five bytes with a
// Size of 8 get a zero at Tokens[5]; eight bytes fill the buffer and get none.
void TCvxRemoteSession::ReadTokens(TCvxFormatter& F, int16_t Result, uint8_t* Tokens, int32_t Size) {
  const std::string T = F.ReadAnsiString();
  if (Result < 0 || !Tokens || Size <= 0) return;
  const size_t N = std::min(T.size(), static_cast<size_t>(Size));
  std::memcpy(Tokens, T.data(), N);
  if (N < static_cast<size_t>(Size)) Tokens[N] = 0;
}

void TCvxRemoteSession::SetServerTimeout(int32_t Milliseconds) noexcept {
  // A time-out of 0 or less would wait for ever: the pipe keeps its own.
  if (FConn && Milliseconds > 0) FConn->SetReadTimeout(static_cast<uint32_t>(Milliseconds));
}

// ---- The flat interface's side

namespace CvxFlatApi {

// The cast answers nullptr for a session of another class, which is how a caller tells a remote
// session from a local one.
TCvxRemoteSession* RemoteOfSession(int32_t SessHdl) { return dynamic_cast<TCvxRemoteSession*>(GetSession(SessHdl)); }

TCvxRemoteSession* RemoteOfRelation(int16_t RltnHdl) {
  return RltnHdl > 0 ? RemoteOfSession(TRelationList::GetSessionHandle(RltnHdl)) : nullptr;
}

// The quotient is the session: 517 belongs to session 2. Handles up to 255 carry no session part.
TCvxRemoteSession* RemoteOfTable(int16_t TableHdl) {
  return TableHdl > 255 ? RemoteOfSession(TableHdl / 256) : nullptr;
}

TCvxRemoteSession* RemoteOfStatement(int16_t StmtHdl) { return RemoteOfTable(StmtHdl); }

// Registers the session first, because Initialize needs the local handle. The registry owns it
// from then on and S merely borrows it. The caller gets the local handle, not the server's.
int16_t CreateRemoteSession(const std::u16string& Location) noexcept {
  try {
    auto Owned = std::make_unique<TCvxRemoteSession>(Location);
    TCvxRemoteSession* S = Owned.get();
    const int16_t Hdl = SessionList().AddSession(std::move(Owned));
    if (Hdl <= 0) return kCannotCreateSession;
    const int16_t r = S->Initialize(static_cast<uint16_t>(Hdl));
    if (r > 0) return Hdl;
    SessionList().DeleteSession(Hdl);
    // A result of zero is turned into an error, so it cannot pass for a handle.
    return r < 0 ? r : kCannotCreateSession;
  } catch (...) {
    return kCannotCreateSession;
  }
}

int16_t DeleteRemoteSession(int16_t SessHdl) noexcept {
  TCvxRemoteSession* S = RemoteOfSession(SessHdl);
  if (!S) return kInvalidSession;
  // The server is told while the connection still exists. The local session is then removed
  // whatever it answered, and its answer is returned.
  const int16_t r = S->CvxSessDelete();
  try {
    SessionList().DeleteSession(SessHdl);
  } catch (...) {
  }
  return r;
}

}  // namespace CvxFlatApi
