// The HTTP-01 challenge server on the platform's HTTP server.
#include "enrol/yrnTempServer.h"

TIdHTTPServer::TIdHTTPServer(int port)
{
    SetPort(port);
    SetUseSSL(false);
}

TIdHTTPServer::~TIdHTTPServer()
{
    StopServer();
}

void TIdHTTPServer::DoHTTPRequest(
    TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)
{
    if (OnCommandGet)
        OnCommandGet(AContext, ARequestInfo, AResponseInfo);
}
