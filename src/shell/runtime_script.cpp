/*
 * Builds the script that connects the web UI to the native side. runtimeScript copies a JavaScript
 * template, fills in the allowed origins, the table of bound calls and the message handler's name,
 * and returns the text. In the page the script posts calls as JSON and turns the replies into
 * resolved or rejected promises, while native events come in through window.__qmDispatch. It may
 * run once per document: the globals it defines cannot be redefined, so a second run would throw.
 */
#include "shell/runtime_script.h"

namespace qm::shell {

namespace {

// Does nothing outside the top frame, on an unlisted origin or without the message handler. Event
// listeners carry a remaining count: -1 has no limit, and EventsOnce starts at 1, which drops to 0
// and removes the entry before its callback runs, so emitting the same event inside it does not
// call it again. dispatch walks a copy of the list because callbacks may change it. The native
// fetch is saved before window.fetch is replaced, as the wrapper would otherwise call itself. A
// synchronous XHR with a Blob throws, since the bytes arrive only later.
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
  // The first answer of a bound call is reported once, for the start-up stamps line.
  var firstAnswerSeen = false;
  var noteFirstAnswer = function () {
    if (firstAnswerSeen) return;
    firstAnswerSeen = true;
    post({ t: 'first-answer' }).catch(function () {});
  };
  var call = function (object, op, args) {
    return post({ t: 'call', o: object, m: op, a: args }).then(function (reply) {
      noteFirstAnswer();
      return answer(reply);
    }, failed);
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

  // Request bodies reach the native side only as text or bytes: a Blob, a File or a FormData
  // (which may hold files) body is turned into bytes first, whichever way it is sent.
  var isRequest = function (x) { return typeof Request !== 'undefined' && x instanceof Request; };
  var needsBytes = function (body) {
    return body != null && ((typeof Blob !== 'undefined' && body instanceof Blob) ||
                            (typeof FormData !== 'undefined' && body instanceof FormData));
  };
  // A FormData as multipart/form-data bytes (WebKit cannot read a FormData holding files back
  // through Response either, so it is encoded here).
  var encodeForm = function (form) {
    var boundary = '----QmFormBoundary' + Math.random().toString(36).slice(2) +
                   Math.random().toString(36).slice(2);
    var q = function (s) {
      return String(s).replace(/\r/g, '%0D').replace(/\n/g, '%0A').replace(/"/g, '%22');
    };
    var entries = [];
    form.forEach(function (value, name) { entries.push([name, value]); });
    return Promise.all(entries.map(function (e) {
      var head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + q(e[0]) + '"';
      if (typeof e[1] === 'string') return [head + '\r\n\r\n', e[1], '\r\n'];
      return e[1].arrayBuffer().then(function (bytes) {
        return [head + '; filename="' + q(e[1].name) + '"\r\nContent-Type: ' +
                (e[1].type || 'application/octet-stream') + '\r\n\r\n', bytes, '\r\n'];
      });
    })).then(function (parts) {
      var chunks = [];
      parts.forEach(function (p) { chunks.push.apply(chunks, p); });
      chunks.push('--' + boundary + '--\r\n');
      return new Blob(chunks).arrayBuffer().then(function (bytes) {
        return { bytes: bytes, type: 'multipart/form-data; boundary=' + boundary };
      });
    });
  };
  // The bytes and the media type (a FormData's multipart type carries its boundary).
  var asBytes = function (body) {
    if (typeof FormData !== 'undefined' && body instanceof FormData) return encodeForm(body);
    return body.arrayBuffer().then(function (bytes) { return { bytes: bytes, type: body.type || '' }; });
  };
  var nativeFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    if (init && needsBytes(init.body)) {
      return asBytes(init.body).then(function (b) {
        var headers = new Headers(init.headers || (isRequest(input) ? input.headers : undefined));
        if (b.type && !headers.has('content-type')) headers.set('content-type', b.type);
        return nativeFetch(input, Object.assign({}, init, { body: b.bytes, headers: headers }));
      });
    }
    if (isRequest(input) && input.body && !(init && 'body' in init) &&
        input.method !== 'GET' && input.method !== 'HEAD') {
      return input.arrayBuffer().then(function (bytes) {
        return nativeFetch(new Request(input, Object.assign({}, init || {}, { body: bytes })));
      });
    }
    return nativeFetch(input, init);
  };

  var xhrOpen = XMLHttpRequest.prototype.open;
  var xhrSend = XMLHttpRequest.prototype.send;
  var xhrSetHeader = XMLHttpRequest.prototype.setRequestHeader;
  XMLHttpRequest.prototype.open = function (method, url, async) {
    this.__qmSync = arguments.length > 2 && !async;
    this.__qmTyped = false;
    return xhrOpen.apply(this, arguments);
  };
  XMLHttpRequest.prototype.setRequestHeader = function (name, value) {
    if (String(name).toLowerCase() === 'content-type') this.__qmTyped = true;
    return xhrSetHeader.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function (body) {
    if (!needsBytes(body)) return xhrSend.apply(this, arguments);
    if (this.__qmSync) throw new TypeError('a Blob or FormData body needs an asynchronous request');
    var xhr = this;
    asBytes(body).then(function (b) {
      if (b.type && !xhr.__qmTyped) xhrSetHeader.call(xhr, 'Content-Type', b.type);
      xhrSend.call(xhr, b.bytes);
    }, function (err) {
      console.error(err);
      xhr.abort();
    });
  };

  if (navigator.sendBeacon) {
    var nativeBeacon = navigator.sendBeacon.bind(navigator);
    navigator.sendBeacon = function (url, data) {
      if (!needsBytes(data)) return nativeBeacon(url, data);
      asBytes(data).then(function (b) {
        var headers = b.type ? { 'Content-Type': b.type } : {};
        return nativeFetch(url, { method: 'POST', body: b.bytes, headers: headers, keepalive: true });
      }).catch(function () {});
      return true;
    };
  }
})();
)JS";

// Works in place, left to right. `from` must not be empty: an empty string is found at each
// position and the loop would not end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
  // again: "-" to "--" in "a-b-c" replaces at 1, resumes at 3, replaces at 4 and ends with
  // "a--b--c".
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

// `manifest` maps object names to arrays of method names: {"App":["Ping"]} yields
// window.go.main.App.Ping, and Ping(1) posts {"t":"call","o":"App","m":"Ping","a":[1]}. A reply
// {"ok":true,"v":2} resolves to 2, and {"ok":false,"e":"x"} rejects with an error reading "x". An
// empty object is fine, but a null manifest would make Object.keys throw and leave the rest of the
// script unrun. With no origins the script returns at once.
std::string runtimeScript(const nlohmann::json& manifest, const std::vector<std::string>& origins) {
  // A fresh copy, so the template keeps its placeholders for the next call.
  std::string s = kRuntime;
  auto dump = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  // Each pass also scans what earlier passes inserted, so an origin must not contain the manifest
  // or handler placeholder, nor the manifest the handler's. Origins are compared as exact strings
  // with window.location.origin, so they carry no path or trailing slash.
  replaceAll(s, "__QM_ORIGINS__", dump(nlohmann::json(origins)));
  replaceAll(s, "__QM_MANIFEST__", dump(manifest));
  // Pasted bare after `handlers.`, not as a quoted string, so the name has to be a valid
  // JavaScript identifier and the one under which the native side registers its handler.
  replaceAll(s, "__QM_HANDLER__", kMessageHandlerName);
  return s;
}

}  // namespace qm::shell
