#include "app/bound_operations.h"

#include <cstdint>
#include <string>
#include <vector>

#include "logs/logs.h"
#include "net/reachability.h"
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
  r.bind("App", "CheckInternetReachable",
         std::function<std::string()>([] { return net::CheckInternetReachable(); }));
  r.bind("App", "CheckInternetReachableResume",
         std::function<std::string()>([] { return net::CheckInternetReachableResume(); }));

  // ---- VPNHelper ----
  r.bind(
      "VPNHelper", "Emit",
      std::function<void(std::string, std::vector<std::string>)>(
          [&helper](std::string name, std::vector<std::string> args) { helper.Emit(name, args); }));
  r.bind("VPNHelper", "FlushAppLogTail", std::function<Error(std::string)>([](std::string text) {
           return logs::FlushAppLogTail(text);
         }));
  r.bind("VPNHelper", "GetStatus",
         std::function<std::pair<std::string, Error>()>([&helper] { return helper.GetStatus(); }));
  r.bind("VPNHelper", "InitLibrary",
         std::function<Error()>([&helper] { return helper.InitLibrary(); }));
  r.bind("VPNHelper", "LogExplicitStop",
         std::function<void(std::string, std::int64_t)>(
             [](std::string intent, std::int64_t epoch) { logs::LogExplicitStop(intent, epoch); }));
  r.bind("VPNHelper", "ReadBridgeLogFile",
         std::function<std::pair<std::string, Error>()>([] { return logs::ReadBridgeLogFile(); }));
  r.bind("VPNHelper", "ReadLogFile",
         std::function<std::pair<std::string, Error>()>([] { return logs::ReadLogFile(); }));
  r.bind("VPNHelper", "RebuildProfile", std::function<Error(std::string)>([&helper](std::string p) {
           return helper.RebuildProfile(p);
         }));
  r.bind("VPNHelper", "RequirePermission",
         std::function<Error()>([&helper] { return helper.RequirePermission(); }));
  r.bind("VPNHelper", "SetProfile", std::function<Error(std::string)>([&helper](std::string p) {
           return helper.SetProfile(p);
         }));
  r.bind("VPNHelper", "OpenVpn", std::function<Error()>([&helper] { return helper.OpenVpn(); }));
  r.bind("VPNHelper", "CloseVpn", std::function<Error()>([&helper] { return helper.CloseVpn(); }));
  r.bind("VPNHelper", "Platform", std::function<std::pair<std::string, Error>()>([] {
           return session::VPNHelper::Platform();
         }));
  r.bind("VPNHelper", "DeviceModel", std::function<std::pair<std::string, Error>()>([] {
           return session::VPNHelper::DeviceModel();
         }));
  r.bind("VPNHelper", "SetObserver",
         std::function<Error()>([] { return session::VPNHelper::SetObserver(); }));
}

}  // namespace qm::app
