/*
 * Shares libcurl resources between transfers: a one-time global setup, a cache of DNS results and
 * TLS sessions, and a pool of easy handles. Cache and pool both run the global setup before they
 * create a handle, and both guard their state with mutexes.
 */
#include "net/curl_util.h"

namespace qm::net {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SharedCache::SharedCache() {
  curlGlobalInit();
  share_ = curl_share_init();
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

SharedCache::~SharedCache() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

// Each kind of data has its own mutex, so DNS and TLS session users do not block each other.
void SharedCache::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<SharedCache*>(self)->mu_[data].lock();
}

void SharedCache::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<SharedCache*>(self)->mu_[data].unlock();
}

EasyPool::~EasyPool() {
  for (CURL* e : idle_) curl_easy_cleanup(e);
}

std::unique_ptr<EasyPool::Lease> EasyPool::take() {
  curlGlobalInit();
  CURL* e = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      e = idle_.back();
      idle_.pop_back();
    }
  }
  if (e == nullptr) e = curl_easy_init();
  if (e == nullptr) return nullptr;
  return std::make_unique<Lease>(this, e);
}

void EasyPool::giveBack(CURL* easy) {
  // Clears the last user's options but keeps open connections, which is what makes reuse
  // worthwhile.
  curl_easy_reset(easy);
  std::lock_guard lk(mu_);
  if (idle_.size() < keep_) {
    idle_.push_back(easy);
    return;
  }
  curl_easy_cleanup(easy);
}

}  // namespace qm::net
