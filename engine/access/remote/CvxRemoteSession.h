// The remote session: a session of the flat interface whose database lives
// in a database server process reached over the local named pipe. Every
// method sends one request and reads one reply (two full-text requests read
// progress reports first) and returns the reply's result; handles are
// re-coded between the client's and the server's numbering. Owned by the
// session registry; one thread at a time, the session locks nothing.
// Failures: every request method answers a result code and never raises
// (-106 when nothing could be sent or received, -108 for a malformed reply);
// only the server-level methods 2..11 raise ERtlException, as a server
// administration tool expects. The requests are the rows of
// CvxRemoteCalls.txt, generated (CvxRemoteCalls.cpp in the build folder)
// but for the two blob transfers in chunks, which send other requests and
// are written by hand in CvxRemoteBlobs.cpp; CvxRemoteSession.cpp holds the
// frame, the connection and the record images.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/remote/CvxFormatter.h"
#include "engine/access/remote/CvxNamedPipe.h"
#include "engine/access/remote/CvxRemoteCalls.h"
#include "engine/foundation/CvxSession.h"
#include "platform/os/RtlException.h"

// The name under which database servers listen.
inline constexpr char16_t CVX_SERVER_PIPE_NAME[] = u"CorvoDBServer6";
// Request and reply kinds of the frame.
constexpr int16_t CVX_MSG_REQUEST = 1;
constexpr int16_t CVX_MSG_REPLY = 2;
constexpr int16_t CVX_MSG_PROGRESS = 4;
// The message buffer's first capacity.
constexpr int32_t CVX_REMOTE_BUFFER_SIZE = 8192;
// Blob chunks read and written per request.
constexpr int32_t CVX_REMOTE_GET_CHUNK = 4096;
constexpr int32_t CVX_REMOTE_SET_CHUNK = 32768;
// The interface results of a broken and of a malformed exchange.
constexpr int16_t CVX_REMOTE_NO_REPLY = -106;
constexpr int16_t CVX_REMOTE_BAD_REPLY = -108;

// Wire images of the interface records that travel as LPData fields: the
// records' natural layout, little-endian, written field by field.
namespace CvxRemoteImage {
std::vector<uint8_t> Encode(const TCvxDatabaseInfo& R);
std::vector<uint8_t> Encode(const TCvxRltnInfo& R);
std::vector<uint8_t> Encode(const TCvxCheckSpec& R);
std::vector<uint8_t> Encode(const TCvxFullTextDefinition& R);
std::vector<uint8_t> Encode(const TCvxFullTextSearch& R);
std::vector<uint8_t> Encode(const TCvxTableUsage& R);
// Each fills the fields that Size bytes of Image cover; the rest stays.
void Decode(const uint8_t* Image, int32_t Size, TCvxDatabaseInfo& R);
void Decode(const uint8_t* Image, int32_t Size, TCvxRltnInfo& R);
void Decode(const uint8_t* Image, int32_t Size, TCvxCheckSpec& R);
void Decode(const uint8_t* Image, int32_t Size, TCvxFullTextDefinition& R);
void Decode(const uint8_t* Image, int32_t Size, TCvxFullTextSearch& R);
void Decode(const uint8_t* Image, int32_t Size, TCvxTableUsage& R);
// Count 2-byte or 4-byte values as one data field (none for nullptr).
std::vector<uint8_t> Int16s(const int16_t* Values, int32_t Count);
std::vector<uint8_t> Int32s(const int32_t* Values, int32_t Count);
// A full-text field list (each name ended by a zero, the list by a second
// one) as one text with commas between the names, and back.
std::u16string NamesText(const TCvxChar (&List)[256]);
void SetNames(TCvxChar (&List)[256], std::u16string Text);
}  // namespace CvxRemoteImage

class TCvxRemoteSession : public TCvxSession {
 public:
  // Create (ServerName): Location is the whole text database@server.
  explicit TCvxRemoteSession(const std::u16string& Location);
  ~TCvxRemoteSession() override;

  bool GetIsOpen() override { return FRemoteSessHdl > 0; }
  // Connects the pipe and asks the server for a session; the server's
  // handle (> 0), or the server's result <= 0 with the pipe closed, or -106.
  int16_t Initialize(uint16_t SessionHdl) override;
  void Uninitialize() override;

  const std::u16string& Location() const { return FLocation; }
  int16_t LocalSessHdl() const { return FLocalSessHdl; }
  int16_t RemoteSessHdl() const { return FRemoteSessHdl; }
  int16_t LastRequestNo() const { return FLastRequestNo; }
  int32_t CountRequests() const { return FCountRequests; }
  // The pipe, nullptr before Initialize and after Uninitialize.
  TCvxClientNamedPipe* Connection() const { return FConn.get(); }
  // The text before the first "@" of a location (the whole text without one).
  static std::u16string DatabasePart(const std::u16string& Location);
  static std::u16string ServerPart(const std::u16string& Location);

  // ---- Handle re-coding
  int16_t ServerTableHdl(int32_t Hdl) const;
  int16_t ServerRltnHdl(int32_t Hdl) const;
  int16_t LocalTableHdl(int32_t Value) const;
  int16_t LocalRltnHdl(int32_t Value) const;

  // ---- Requests without a counterpart on the server
  static int16_t NotYetImplemented() { return CvxFlatApi::kNotSupportedRemote; }

  // ---- The request methods of CvxRemoteCalls.txt (generated, or written
  // by hand in CvxRemoteBlobs.cpp where the table says "hand"); the
  // server-level ones (codes 2..11) raise ERtlException on failure.
  CVX_REMOTE_REQUEST_METHODS;

  // ---- Requests that send nothing
  int16_t CvxSessRegisterModifications() noexcept { return 0; }
  int16_t CvxRltnGetRealIndexName() noexcept { return -1; }

 private:
  // The pipe's read time-out from the session's network parameters.
  void SetServerTimeout(int32_t Milliseconds) noexcept;

  // The frame of one exchange.
  void BeginRequest(int16_t Code);
  // Sends the stream and receives the reply: 0 for a final reply, 1 for a
  // progress report to a request that expects them, else -106 or -108.
  // Expected (>= 0) is the reply's size after kind and echo.
  int16_t Transmit(int32_t Expected = -1) noexcept;
  int16_t ReceiveReply(int32_t Expected) noexcept;
  int16_t TransmitWithProgress(TCvxProgressFunc2 ProgressFunc, void* ProgressParam) noexcept;
  // Receives one raw message of at most Size bytes into Data; its length,
  // or -106.
  int32_t ReceiveRaw(void* Data, int32_t Size) noexcept;
  // Grows the message buffer so that a reply of Bytes fits one read.
  void Reserve(int64_t Bytes);
  // Copies a length-prefixed text of the reply into the caller's buffer of
  // MaxLen characters and a terminator; a missing buffer passes it over.
  static void ReadText(TCvxFormatter& F, TCvxChar* Buffer, int32_t MaxLen);
  // The same for a zero-terminated text of the reply.
  static void ReadZTText(TCvxFormatter& F, TCvxChar* Buffer, int32_t MaxLen);
  // A token stream reply: at most Size bytes, and a zero byte after them
  // when there is room; nothing for a failed request.
  static void ReadTokens(TCvxFormatter& F, int16_t Result, uint8_t* Tokens, int32_t Size);

  // One request with an Int16 (or Int32) result: Write puts the fields,
  // Read takes the reply's; a reply too short for Read gives -108, any
  // other failure -102. Never raises.
  template <class R, class W, class Rd>
  R Call(int16_t Code, W&& Write, Rd&& Read, int32_t Expected = -1) noexcept;
  template <class W>
  int16_t Call16(int16_t Code, W&& Write) noexcept;
  template <class W>
  int32_t Call32(int16_t Code, W&& Write) noexcept;
  // One request with an Int16 result that progress reports may precede,
  // each handed to ProgressFunc.
  template <class W>
  int16_t CallProgress(int16_t Code, W&& Write, TCvxProgressFunc2 ProgressFunc, void* ProgressParam) noexcept;
  // A server-level request: raises Failure when the exchange fails.
  template <class W>
  void CallServer(int16_t Code, const char16_t* Failure, W&& Write);


  std::u16string FLocation;
  int16_t FLocalSessHdl = 0;
  int16_t FRemoteSessHdl = 0;
  std::unique_ptr<TCvxClientNamedPipe> FConn;
  std::unique_ptr<TkqMemoryStream> FStream;
  std::unique_ptr<TCvxFormatter> FFormatter;
  int16_t FLastRequestNo = 0;
  int32_t FCountRequests = 0;
  // The receive size of a reply without an expected size: the buffer's
  // first capacity, raised for requests whose replies carry more.
  int32_t FBufferSize = CVX_REMOTE_BUFFER_SIZE;
};

namespace CvxFlatApi {
// The remote session that serves a session, relation, table or statement
// handle; nullptr when the handle belongs to no remote session.
TCvxRemoteSession* RemoteOfSession(int32_t SessHdl);
TCvxRemoteSession* RemoteOfRelation(int16_t RltnHdl);
TCvxRemoteSession* RemoteOfTable(int16_t TableHdl);
TCvxRemoteSession* RemoteOfStatement(int16_t StmtHdl);
// CvxCreateSession for a location database@server: registers a remote
// session and connects it; the new handle, or the failure with nothing left
// registered (a server that gives no session handle: -53).
int16_t CreateRemoteSession(const std::u16string& Location) noexcept;
// CvxSessDelete of a remote session: request 1003, then the session is
// uninitialised and leaves the registry; the server's result.
int16_t DeleteRemoteSession(int16_t SessHdl) noexcept;
}  // namespace CvxFlatApi

// ---- The request templates shared by the three source files.

template <class R, class W, class Rd>
R TCvxRemoteSession::Call(int16_t Code, W&& Write, Rd&& Read, int32_t Expected) noexcept {
  try {
    BeginRequest(Code);
    Write(*FFormatter);
  } catch (...) {
    return static_cast<R>(CvxFlatApi::kGeneralError);
  }
  if (const int16_t t = Transmit(Expected); t != 0) return static_cast<R>(t);
  try {
    return static_cast<R>(Read(*FFormatter));
  } catch (...) {
    return static_cast<R>(CVX_REMOTE_BAD_REPLY);
  }
}

template <class W>
int16_t TCvxRemoteSession::Call16(int16_t Code, W&& Write) noexcept {
  return Call<int16_t>(Code, std::forward<W>(Write), [](TCvxFormatter& F) { return F.ReadInt16(); });
}

template <class W>
int32_t TCvxRemoteSession::Call32(int16_t Code, W&& Write) noexcept {
  return Call<int32_t>(Code, std::forward<W>(Write), [](TCvxFormatter& F) { return F.ReadInt32(); });
}

template <class W>
void TCvxRemoteSession::CallServer(int16_t Code, const char16_t* Failure, W&& Write) {
  BeginRequest(Code);
  Write(*FFormatter);
  if (Transmit() != 0) throw ERtlException(Failure);
}

template <class W>
int16_t TCvxRemoteSession::CallProgress(int16_t Code, W&& Write, TCvxProgressFunc2 ProgressFunc,
                                        void* ProgressParam) noexcept {
  try {
    BeginRequest(Code);
    Write(*FFormatter);
  } catch (...) {
    return CvxFlatApi::kGeneralError;
  }
  if (const int16_t t = TransmitWithProgress(ProgressFunc, ProgressParam); t != 0) return t;
  try {
    return FFormatter->ReadInt16();
  } catch (...) {
    return CVX_REMOTE_BAD_REPLY;
  }
}
