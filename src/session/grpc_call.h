// Shared by the gRPC streams of the session: Go-style error text for a finished call, and a
// guard that cancels a call when a Context ends.
#pragma once
#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qm::session {

// The names are string literals, so the returned pointer stays valid for the life of the process.
// Cancellation takes Go's spelling with one l.
inline const char* codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // A status can carry a number outside the enum, such as 99; it reads as "Unknown" too.
    default:
      return "Unknown";
  }
}

// Does not test for success: an OK status would read "rpc error: code = OK desc = ", so check ok()
// first, as subscribeOnce does.
inline Error grpcError(const grpc::Status& s) {
  return Error(std::string("rpc error: code = ") + codeName(s.error_code()) +
               " desc = " + s.error_message());
}

// Cancels a gRPC call when a Context ends, and stops doing so before the call goes away.
class CancelOnDone {
 public:
  // The guard keeps a plain pointer to `call`, so declare it after the call: locals are destroyed
  // in reverse order, and the guard must go first.
  CancelOnDone(const Context& ctx, grpc::ClientContext& call)
      : ctx_(ctx), state_(std::make_shared<State>()) {
    state_->call = &call;
    // The callback shares ownership of the State and does not touch the guard, so a late run still
    // finds a live mutex.
    token_ = ctx_.onDone([s = state_] {
      std::lock_guard lock(s->mu);
      if (s->call) s->call->TryCancel();
    });
  }
  ~CancelOnDone() {
    ctx_.removeCallback(token_);
    // Covers a callback already under way: either its TryCancel finishes before this lock is
    // granted, or it finds a null pointer and does nothing.
    std::lock_guard lock(state_->mu);
    state_->call = nullptr;
  }
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;

 private:
  struct State {
    std::mutex mu;
    grpc::ClientContext* call = nullptr;
  };
  Context ctx_;
  std::shared_ptr<State> state_;
  std::size_t token_ = 0;
};

}  // namespace qm::session
