// The server's side of the remote requests that CvxRemoteCalls.txt gives
// field by field: a request's fields are read, the local flat function of
// the request's name is called with them, and its result and the values it
// filled are written as the reply's fields; a request the local interface
// has no function for answers that it is not supported. Generated
// (CvxRemoteCalls.py) into CvxRemoteDispatch.cpp.
// Stateless; the caller owns both formatters and one request at a time.
// Failures: a request shorter than its fields raises what the formatter
// raises, with part of it read.
#pragma once
#include <cstdint>

#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/remote/CvxFormatter.h"
#include "engine/access/remote/CvxRemoteCalls.h"

namespace CvxRemoteDispatch {
// Serves request Code, whose fields follow the frame in In, and writes the
// reply's fields (after the frame) to Out; ConnectionSess is the
// connection's session, which names the relations sent by their index.
// Report (with ReportParam) takes the progress reports of the requests that
// send them. False, with nothing read, for a request the table leaves to the
// server.
bool Serve(int16_t Code, int16_t ConnectionSess, TCvxFormatter& In, TCvxFormatter& Out, TCvxProgressFunc2 Report,
           void* ReportParam);
}  // namespace CvxRemoteDispatch
