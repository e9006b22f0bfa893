// The exchange of a plain-text connection.
#include "platform/net/web_server_serve.h"

template net::awaitable<void> TCustomWebSocketServer::Impl::serve<PlainStream>(
    TIdContext& context, PlainStream& stream, std::shared_ptr<const RunConfig> config);
