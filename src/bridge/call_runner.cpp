#include "bridge/call_runner.h"

#include <memory>

#include "logs/logs.h"

namespace qm::bridge {

void CallRunner::start(std::string object, std::string name, nlohmann::json args,
                       std::function<void(CallResult)> done) {
  // Shared, so that a refused task (dropped by the pool) leaves `done` here to answer with.
  auto answer = std::make_shared<std::function<void(CallResult)>>(std::move(done));
  const bool taken = pool_.submit([this, answer, object = std::move(object),
                                   name = std::move(name), args = std::move(args)] {
    logs::runGuarded("bound-call " + object + "." + name, [&] {
      CallResult r = registry_.call(object, name, args);
      (*answer)(std::move(r));
    });
  });
  if (!taken) (*answer)(CallResult::fail(kCallsBusy));
}

}  // namespace qm::bridge
