#include "shell/runtime_script.h"

namespace qm::shell {

namespace {

constexpr const char* kRuntime = R"JS((function () {
  'use strict';
  var origins = __QM_ORIGINS__;
  if (window.top !== window || origins.indexOf(window.location.origin) < 0) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.__QM_HANDLER__;
  if (!handler) return;
  var post = function (msg) { return handler.postMessage(JSON.stringify(msg)); };

  // A rejection whose message and text are both exactly the native error's text.
  var rejection = function (text) {
    var e = new Error(text);
    e.toString = function () { return text; };
    return e;
  };
  var answer = function (reply) {
    var r = JSON.parse(reply);
    if (r.ok) return r.v;
    throw rejection(r.e);
  };
  var failed = function (err) {
    throw rejection(String((err && err.message) || err));
  };
  var call = function (object, op, args) {
    return post({ t: 'call', o: object, m: op, a: args }).then(answer, failed);
  };

  var manifest = __QM_MANIFEST__;
  var main = {};
  Object.keys(manifest).forEach(function (object) {
    var bound = {};
    manifest[object].forEach(function (op) {
      bound[op] = function () { return call(object, op, Array.prototype.slice.call(arguments)); };
    });
    main[object] = Object.freeze(bound);
  });
  Object.defineProperty(window, 'go', { value: Object.freeze({ main: Object.freeze(main) }) });

  // Events: native events and the UI's own share one listener table.
  var listeners = Object.create(null);
  var on = function (name, cb, max) {
    var entry = { cb: cb, left: max };
    (listeners[name] = listeners[name] || []).push(entry);
    return function () {
      var list = listeners[name];
      if (!list) return;
      var i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    };
  };
  var dispatch = function (name, args) {
    var list = listeners[name];
    if (!list) return;
    list.slice().forEach(function (entry) {
      if (entry.left === 0) return;
      if (entry.left > 0 && --entry.left === 0) {
        var i = list.indexOf(entry);
        if (i >= 0) list.splice(i, 1);
      }
      try { entry.cb.apply(null, args); } catch (e) { console.error(e); }
    });
  };
  Object.defineProperty(window, '__qmDispatch', { value: dispatch });

  Object.defineProperty(window, 'runtime', { value: Object.freeze({
    EventsOn: function (name, cb) { return on(name, cb, -1); },
    EventsOnMultiple: function (name, cb, max) { return on(name, cb, max); },
    EventsOnce: function (name, cb) { return on(name, cb, 1); },
    EventsOff: function () {
      Array.prototype.slice.call(arguments).forEach(function (n) { delete listeners[n]; });
    },
    EventsEmit: function (name) { dispatch(name, Array.prototype.slice.call(arguments, 1)); },
    BrowserOpenURL: function (url) {
      post({ t: 'open', url: String(url) }).catch(function () {});
    },
    ClipboardSetText: function (text) {
      return post({ t: 'clip', text: String(text) }).then(function (reply) {
        return JSON.parse(reply).ok === true;
      }, function () { return false; });
    },
  }) });

  // Request bodies reach the native side only as text or bytes: turn a Blob body into bytes.
  var nativeFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    if (init && typeof Blob !== 'undefined' && init.body instanceof Blob) {
      return init.body.arrayBuffer().then(function (bytes) {
        var copy = Object.assign({}, init, { body: bytes });
        return nativeFetch(input, copy);
      });
    }
    if (typeof Request !== 'undefined' && input instanceof Request && !init &&
        input.body && input.method !== 'GET' && input.method !== 'HEAD') {
      return input.arrayBuffer().then(function (bytes) {
        return nativeFetch(new Request(input, { body: bytes }));
      });
    }
    return nativeFetch(input, init);
  };
})();
)JS";

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string runtimeScript(const nlohmann::json& manifest, const std::vector<std::string>& origins) {
  std::string s = kRuntime;
  auto dump = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  replaceAll(s, "__QM_ORIGINS__", dump(nlohmann::json(origins)));
  replaceAll(s, "__QM_MANIFEST__", dump(manifest));
  replaceAll(s, "__QM_HANDLER__", kMessageHandlerName);
  return s;
}

}  // namespace qm::shell
