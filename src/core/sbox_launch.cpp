// Identity, launch and handshake of the core helper: the manager's creation, locating the helper
// beside the executable, connecting to a helper already serving this session's pipe or starting
// one with elevation, and the auth → ping → initialize handshake.
#include <chrono>
#include <string>
#include <vector>

#include "base/console_log.h"
#include "base/text.h"
#include "core/pipe_identity.h"
#include "core/sbox_manager.h"
#include "corefile/corefile.h"
#include "logs/logs.h"
#include "platform/exe_path.h"
#include "platform/local_socket.h"
#include "platform/process_launch.h"

namespace qm::core {

namespace {

constexpr int kDialAttempts = 10;
constexpr auto kDialPause = std::chrono::seconds(1);
constexpr int kHandshakeTimeoutSeconds = 10;

constexpr const char* kNotInitialized = "請先初始化 VPN 模組";
constexpr const char* kNoPipe = "無法連接到 VPN 核心服務，請確認已授予管理員權限";
constexpr const char* kPipeHeld =
    "無法連接到 VPN 核心服務：其連線名稱已被另一位使用者的程序佔用，請結束該程序或重新開機後再試";
constexpr const char* kLaunchFailed = "啟動 VPN 服務失敗，請以管理員身份執行程式: ";
constexpr const char* kUacDeclinedLog =
    "[uac-declined] elevation cancelled (ERROR_CANCELLED) after %.1fs — "
    "成因無法由回傳碼分辨（按否／逾時／原則阻擋皆同碼）；≈120s 通常是逾時，數秒內才可能是主動拒絕";
constexpr const char* kUacDeclinedError =
    "UAC_DECLINED(%.1fs): 請再按一次連線；若 Windows "
    "跳出授權視窗，請選擇「是」。若全程沒有看到任何視窗，可能是系統原則攔下了授權（建立 VPN "
    "網路介面需要系統授權；視窗上的 sbox.exe 是本程式的 VPN 核心元件）";

// The argument text as an argument vector: split at white space, never through a shell.
std::vector<std::string> splitArgs(std::string_view args) {
  std::vector<std::string> out;
  for (auto w : splitFields(args)) out.emplace_back(w);
  return out;
}

// A handshake result for the console log (these results carry no secret), cut short.
std::string resultText(const std::optional<Json>& v) {
  if (!v) return "null";
  const std::string text = v->dump(-1, ' ', false, Json::error_handler_t::replace);
  return std::string(utf8Prefix(text, 200));
}

}  // namespace

std::pair<std::unique_ptr<SboxManager>, Error> SboxManager::NewSboxManager(Context ctx,
                                                                           EventEmitter& emitter) {
  auto [id, err] = deriveWindowsPipeIdentity();
  if (err) return {nullptr, err};
  corefile::logCoreFileState("startup");
  return {newSboxManagerWithIdentity(std::move(ctx), emitter, id), Error{}};
}

std::unique_ptr<SboxManager> SboxManager::newSboxManagerWithIdentity(
    Context ctx, EventEmitter& emitter, const WindowsPipeIdentity& id) {
  auto m = std::make_unique<SboxManager>(std::move(ctx), emitter);
  m->pipeName = id.pipeName;
  m->pipeLogonSid = id.logonSid;
  m->authKey = id.authKey;
  return m;
}

std::string SboxManager::getSboxPath() const {
  std::lock_guard lock(sboxPathMu);
  return sboxPath;
}

void SboxManager::setHelperLauncher(platform::HelperLauncher* l) { launcher.store(l); }

Error SboxManager::InitLibrary() {
  auto [exe, exeErr] = platform::executablePath();
  if (exeErr) return Error::wrap("無法取得程式路徑: ", exeErr);
  auto [path, err] = corefile::checkCoreFileBesideExe(exe);
  if (err) return err;
  {
    std::lock_guard lock(sboxPathMu);
    sboxPath = path;
  }
  console::info("init library", {{"sbox_path", path}});
  logs::appendWindowsBridgeLog("init library sbox_path=%s", path.c_str());
  return {};
}

Error SboxManager::RequirePermission() {
  const std::string path = getSboxPath();
  if (path.empty()) return Error(kNotInitialized);

  const Error first = connectToPipe();
  if (!first) {
    logs::appendWindowsBridgeLog("connected to existing pipe without elevation");
    return {};
  }
  // Another user's process holds the name: a helper started now could not serve it, so a prompt
  // would only lead to the same failure.
  if (first.is(kPipeHeldByOtherUser)) return first;
  logs::appendWindowsBridgeLog("existing pipe unavailable, requesting elevation via runas");
  killResidualSbox();
  const auto t0 = std::chrono::steady_clock::now();
  Error err = runAsAdmin(path, "");
  if (!err) return connectToPipe();

  logs::appendWindowsBridgeLog("runas failed: %s", err.message().c_str());
  if (err.is(platform::kElevationCancelled)) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    logs::appendWindowsBridgeLog(kUacDeclinedLog, seconds);
    return Error(sprintf(kUacDeclinedError, seconds));
  }
  return Error::wrap(kLaunchFailed, err);
}

bool SboxManager::helperServing() const {
  auto proc = getProcess();
  if (proc != nullptr && proc->IsRunning()) return true;
  return platform::localNameServed(localSocketName(pipeName));
}

Error SboxManager::connectToPipe() {
  const char* pipeKind =
      pipeName == kE2ePipeName ? "desktop-pipe=e2e" : "desktop-pipe=session-scoped";
  std::shared_ptr<SboxProcess> proc;
  for (int attempt = 1;; ++attempt) {
    logs::appendWindowsBridgeLog("dial pipe attempt=%d/%d %s", attempt, kDialAttempts, pipeKind);
    auto [p, err] = newSboxProcessFromPipe(ctx, pipeName);
    if (!err) {
      proc = std::move(p);
      break;
    }
    console::error("new sbox process from pipe failed " + err.message());
    logs::appendWindowsBridgeLog("dial pipe failed attempt=%d err=%s", attempt,
                                 err.message().c_str());
    // The line above names the other user's process; no helper could serve the name now.
    if (err.is(kPipeHeldByOtherUser)) {
      logs::appendWindowsBridgeLog("pipe held by another user: not retrying, not elevating");
      return Error(kPipeHeld, &kPipeHeldByOtherUser);
    }
    // The UI context ends with the process: no point in waiting for a helper then.
    if (attempt >= kDialAttempts || ctx.waitFor(kDialPause)) return Error(kNoPipe);
  }
  adoptProcess(proc);

  struct Step {
    const char* method;
    Json params;
  };
  const Step steps[] = {
      {"sbox.auth", Json(authKey)},
      {"sbox.ping", Json(nullptr)},
      {"sbox.initialize", Json(nullptr)},
  };
  for (const auto& step : steps) {
    auto [result, err] = request(step.method, step.params, kHandshakeTimeoutSeconds);
    if (err) {
      logs::appendWindowsBridgeLog("%s failed: %s", step.method, err.message().c_str());
      return Error::wrap("request failed ", err);
    }
    console::info(std::string(step.method) + " result", {{"result", resultText(result)}});
  }
  return {};
}

Error SboxManager::runAsAdmin(const std::string& program, const std::string& args) {
  if (program.find('\0') != std::string::npos) {
    // A NUL cannot be passed on to the launcher: the conversion failure texts callers know.
    return Error::wrap("program utf16 ptr from string failed ", Error("invalid argument"));
  }
  if (args.find('\0') != std::string::npos) {
    return Error::wrap("args utf16 ptr from string failed ", Error("invalid argument"));
  }
  std::string launchPath = program;
#if !QM_DEVELOPMENT
  // A helper file that anyone but root can change must never be started as root: it would make
  // root of whatever wrote it.
  auto [resolved, trustErr] = platform::verifyRootOwnedPath(program);
  if (trustErr) return Error::wrap("refusing to elevate an unprotected helper: ", trustErr);
  launchPath = resolved;
#endif
  const std::string socketName = localSocketName(pipeName);
  // Only a listener that appears after this point is the helper being launched: the name may
  // still be served by one that refused us (another build's key, a handshake time-out).
  platform::ElevatedLaunch launch{launchPath, splitArgs(args),
                                  platform::newLocalListener(socketName), ctx};
  platform::HelperLauncher* l = launcher.load();
  return (l ? *l : platform::systemHelperLauncher()).launchElevated(launch);
}

void SboxManager::killResidualSbox() {
  const auto r = platform::killSquatterServing(localSocketName(pipeName));
  const std::string detail = quote(trimSpace(r.detail));
  if (r.killed) {
    logs::appendWindowsBridgeLog("kill residual sbox: terminated detail=%s", detail.c_str());
  } else {
    logs::appendWindowsBridgeLog("kill residual sbox: none-or-failed detail=%s", detail.c_str());
  }
}

}  // namespace qm::core
