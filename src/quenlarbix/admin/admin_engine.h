// Starts the admin listener beside the shaping engine: the engine that the control device talks
// to is wrapped, so that the listener lives exactly as long as the engine it reads and learns
// when a configuration block arrives.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "quenlarbix/admin/admin_server.h"
#include "quenlarbix/shaping/proxy_settings.h"
#include "quenlarbix/shaping/shaping_core.h"
#include "quenlarbix/shaping_engine.h"

namespace quenlarbix::admin {

// The listener that `settings` ask for, or null when admin_listen is empty or names no usable
// address, or when it lies beyond loopback without usable credentials (the log says why). While
// its port is taken it tries again every `retry` and says so once.
std::unique_ptr<AdminServer> StartAdminListener(
    boost::asio::io_context& io, const shaping::ProxySettings& settings,
    AdminServer::Snapshot snapshot, const AdminServer::Log& log,
    std::chrono::milliseconds retry = std::chrono::seconds(3));

// Why the listener that `settings` ask for would stay off, or nullopt when it would open (or is
// not asked for).
std::optional<std::string> AdminListenerProblem(const shaping::ProxySettings& settings);

// `engine` with the admin listener of its settings; `engine` itself when it is no proxy engine.
std::unique_ptr<ShapingEngine> WithAdminListener(boost::asio::io_context& io,
                                                 std::unique_ptr<ShapingEngine> engine,
                                                 AdminServer::Log log);

// This build's version, as /metrics and the status page show it.
const char* BuildVersion();

}  // namespace quenlarbix::admin
