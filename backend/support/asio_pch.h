// Precompiled header of the networking libraries.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#ifndef _WIN32  // TLS is WinHTTP's on Windows
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif
