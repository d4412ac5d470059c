/*
 * Runs the HTTP server and translates between its types and the simulator's: each request is
 * repacked for answer_, and the answer's fields are mapped onto the response. Until Listen has
 * succeeded there is no server, so port() gives 0 while SetRefusing and Stop do nothing.
 */
#include "tools/sim/http_front.h"

namespace msgproxy::sim {

CHttpFront::CHttpFront(Answer answer) : answer_(std::move(answer)) {}

// The server's handler uses `this` and answer_, so the server has to end before the members go.
CHttpFront::~CHttpFront() { Stop(); }

bool CHttpFront::Listen(const std::string& address, uint16_t port, std::string* error) {
  httpd::HttpServerOptions options;
  options.address = address;
  options.port = port;
  server_ = std::make_unique<httpd::CHttpServer>(
      [this](const httpd::HttpRequest& request) {
        SimHttpRequest sim_request{request.method, request.target, request.headers, request.body,
                                   request.peer};
        HttpAnswer answer = answer_(sim_request);
        httpd::HttpResponse response;
        response.status = answer.status;
        // Delay and trickle are set before the cut-body branch returns, so a cut response carries
        // them too.
        response.delay = std::chrono::milliseconds(answer.delay_ms);
        if (answer.trickle_ms > 0) {
          response.trickle_bytes = kTrickleBytes;
          response.trickle_pause = std::chrono::milliseconds(answer.trickle_ms);
        }
        // Declares the full length but sends half, then closes: a body of 101 bytes is announced
        // as 101 and ends after 50. The early return leaves raw_head and stream unused.
        if (answer.cut_body) {
          response.raw = "HTTP/1.1 " + std::to_string(answer.status) +
                         " OK\r\nContent-Type: " + answer.content_type +
                         "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                         "\r\nConnection: close\r\n\r\n" +
                         answer.body.substr(0, answer.body.size() / 2);
          response.close = true;
          return response;
        }
        response.headers.emplace_back("Content-Type", answer.content_type);
        response.body = std::move(answer.body);
        response.raw = std::move(answer.raw_head);
        response.stream = std::move(answer.stream);
        return response;
      },
      options);
  if (!server_->Start()) {
    // Dropping the server that did not start makes port() report 0 again.
    server_.reset();
    if (error != nullptr) {
      *error = "cannot listen on " + address + ":" + std::to_string(port) + " (HTTP)";
    }
    return false;
  }
  return true;
}

uint16_t CHttpFront::port() const { return server_ ? server_->port() : 0; }

void CHttpFront::SetRefusing(bool refusing) {
  if (server_) server_->SetRefusing(refusing);
}

void CHttpFront::Stop() {
  if (server_) server_->Stop();
}

}  // namespace msgproxy::sim
