#include "app/bound_operations.h"

#include <cstdint>
#include <string>
#include <vector>

#include "logs/logs.h"
#include "net/upstream.h"

namespace qm::app {

using bridge::Registry;

void bindOperations(Registry& r, App& app, session::VPNHelper& helper) {
  (void)app;
  r.declareObject("App");
  r.declareObject("VPNHelper");

  // ---- App ----
  r.bind("App", "GetUpstreamHost",
         std::function<std::string()>([] { return net::GetUpstreamHost(); }));

  // ---- VPNHelper ----
  r.bind(
      "VPNHelper", "Emit",
      std::function<void(std::string, std::vector<std::string>)>(
          [&helper](std::string name, std::vector<std::string> args) { helper.Emit(name, args); }));
  r.bind("VPNHelper", "FlushAppLogTail", std::function<Error(std::string)>([](std::string text) {
           return logs::FlushAppLogTail(text);
         }));
  r.bind("VPNHelper", "InitLibrary",
         std::function<Error()>([&helper] { return helper.InitLibrary(); }));
  r.bind("VPNHelper", "LogExplicitStop",
         std::function<void(std::string, std::int64_t)>(
             [](std::string intent, std::int64_t epoch) { logs::LogExplicitStop(intent, epoch); }));
  r.bind("VPNHelper", "ReadBridgeLogFile",
         std::function<std::pair<std::string, Error>()>([] { return logs::ReadBridgeLogFile(); }));
  r.bind("VPNHelper", "ReadLogFile",
         std::function<std::pair<std::string, Error>()>([] { return logs::ReadLogFile(); }));
  r.bind("VPNHelper", "RequirePermission",
         std::function<Error()>([&helper] { return helper.RequirePermission(); }));
}

}  // namespace qm::app
