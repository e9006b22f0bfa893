// The exchange of a TLS connection.
#include "platform/net/web_server_serve.h"

template net::awaitable<void> TCustomWebSocketServer::Impl::serve<TlsStream>(
    TIdContext& context, TlsStream& stream, std::shared_ptr<const RunConfig> config);
