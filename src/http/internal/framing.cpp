#include "http/internal/framing.h"

namespace http::internal {

Framing decideFraming(const ParsedHead& head, const ReplyFacts& reply) {
  const Request& req = head.request;
  const bool isHead = req.method == "HEAD";
  const bool v11 = req.atLeast11();
  const bool handlerCloses = reply.connection && hasToken(*reply.connection, "close");

  Framing f;
  f.addLength = reply.complete && !reply.hasLength && !reply.hasEncoding && !(isHead && !reply.wroteBody);
  const bool knownLength = f.addLength || reply.hasLength;
  f.chunked = v11 && !isHead && !knownLength && !reply.hasEncoding;

  // A "*" target is refused by the router for every method but OPTIONS, and that refusal ends
  // the connection whatever the version.
  const bool starRefused = req.target == "*" && req.method != "OPTIONS";
  f.close =
      reply.closing || head.connectionClose || head.preface || head.framingConflict || handlerCloses || starRefused;
  // HTTP/1.0 stays open only when asked to and the end of the reply is known without a close.
  if (!v11 && !(head.connectionKeepAlive && (isHead || knownLength))) f.close = true;

  if (f.close && !handlerCloses && (v11 || reply.bodyTooLong)) {
    f.connectionField = Framing::ConnectionField::kClose;
  } else if (!v11 && head.connectionKeepAlive && !f.close && !reply.connection) {
    f.connectionField = Framing::ConnectionField::kKeepAlive;
  }
  return f;
}

}  // namespace http::internal
