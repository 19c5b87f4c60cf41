// Asio and Beast are compiled once, here (separate compilation).
#include <boost/asio/impl/src.hpp>
#ifndef _WIN32  // TLS is WinHTTP's on Windows
#include <boost/asio/ssl/impl/src.hpp>
#endif
#include <boost/beast/src.hpp>
