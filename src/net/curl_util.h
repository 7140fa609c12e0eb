// libcurl plumbing shared by the forwarder and the probes.
#pragma once
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

namespace qm::net {

// curl_global_init, once per process.
void curlGlobalInit();

// A share object for resolver results and TLS sessions, safe for concurrent transfers.
class SharedCache {
 public:
  SharedCache();
  ~SharedCache();
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);
  CURLSH* share_ = nullptr;
  std::mutex mu_[CURL_LOCK_DATA_LAST];
};

// A pool of easy handles. An easy handle keeps the connections of its transfers, so taking the
// same handle again reuses them (keep-alive between calls of one client).
class EasyPool {
 public:
  explicit EasyPool(std::size_t keep) : keep_(keep) {}
  ~EasyPool();
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;

  struct Lease {
    EasyPool* pool = nullptr;
    CURL* easy = nullptr;
    Lease(EasyPool* p, CURL* e) : pool(p), easy(e) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (easy != nullptr) pool->giveBack(easy);
    }
  };
  // A handle reset to default options (its connections kept); null when out of memory.
  std::unique_ptr<Lease> take();

 private:
  void giveBack(CURL* easy);
  std::size_t keep_;
  std::mutex mu_;  // guards idle_
  std::vector<CURL*> idle_;
};

}  // namespace qm::net
