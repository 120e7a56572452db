// A small plain-HTTP/1.1 listener for the probe and metrics endpoints, apart
// from the HTTPS webhook port: GET and HEAD only, no request bodies, its own
// thread, short deadlines and a cap on open connections.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/log.hpp"

namespace orlan::admin {

struct PlainReply {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Answers the path of a GET (query removed), or nullopt for "404 page not found".
using PlainHandler = std::function<std::optional<PlainReply>(std::string_view path)>;

class PlainListener {
 public:
  // Binds and listens on `address` ("host:port", ":port", "[v6]:port"); an
  // empty host listens on every interface.
  static Result<std::unique_ptr<PlainListener>> Open(std::string_view address, PlainHandler handler,
                                                     log::Logger logger);
  ~PlainListener();  // stops serving and joins the thread
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

  // Serves on a thread of its own; does not wait.
  void Start();
  // The port bound (useful with port 0).
  int port() const;

 private:
  struct Impl;
  explicit PlainListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orlan::admin
