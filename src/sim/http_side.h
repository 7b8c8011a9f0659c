// HttpSide: the sockets of the simulator - the model-host listener and one
// model API listener per device address - on Boost.Beast, served
// asynchronously by a few threads of its own.
//
// Sessions only move bytes: every decision comes from the World. Uploads are
// read in fixed-size chunks straight into the multipart parser, so a file of
// any size costs one chunk of memory. start()/stop() are called by the owning
// Simulator from one thread; listen() and the counters from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/status.h"
#include "sim/world.h"

namespace loomcore::sim {

class HttpSide : public ModelAPIControl {
 public:
  HttpSide(World& world, const Settings& settings);
  ~HttpSide() override;
  HttpSide(const HttpSide&) = delete;
  HttpSide& operator=(const HttpSide&) = delete;

  // Requests under /_sim/ go to `control` instead of the world (the
  // control API); unset, they are host requests like any. Before start().
  void setControl(std::function<Answer(const Call&)> control);

  Status start();
  std::uint16_t port() const;
  // Ends every connection and joins the threads.
  void stop();

  Status listen(const std::string& ip) override;

  std::uint64_t hostConnections() const { return hostConnections_.load(); }
  std::uint64_t modelAPIConnections() const { return modelConnections_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> hostConnections_{0};
  std::atomic<std::uint64_t> modelConnections_{0};
};

}  // namespace loomcore::sim
