#include "bridge_scripts.hpp"

namespace shell::bridge {
namespace {

// Marks the bridge's requests among other messages the page may post to itself.
constexpr std::string_view kTag = "quillon-bridge:";

std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size())) {
    text.replace(pos, key.size(), value);
  }
  return text;
}

std::string js_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr std::string_view kPageWorld = R"JS((function () {
  'use strict';
  if (window.bridge) return;
  var TAG = @TAG@;
  var nextCall = 1;
  var nextListener = 1;
  var pending = new Map();
  var listeners = new Map();

  function call(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: cmd, args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      window.postMessage(TAG + text, '/');
    });
  }

  function settle(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }

  function emit(event, payload) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    Array.from(handlers.values()).forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  // [0, event, payload] or [1, call id, ok, value], in the order the native side sent them.
  function deliver(items) {
    for (var i = 0; i < items.length; i++) {
      var item = items[i];
      try {
        if (item[0] === 0) emit(item[1], item[2]); else settle(item[1], item[2], item[3]);
      } catch (e) {
        console.error(e);
      }
    }
  }

  var entry = Object.freeze({ settle: settle, emit: emit, deliver: deliver });
  Object.defineProperty(window, '__quillonBridge', { value: entry });

  var bridge = Object.freeze({
    invoke: function (cmd, args) {
      if (typeof cmd !== 'string') return Promise.reject('the command name must be a text');
      return call(cmd, args);
    },
    listen: function (event, handler) {
      if (typeof event !== 'string' || typeof handler !== 'function') {
        return Promise.reject('listen needs an event name and a function');
      }
      var handlers = listeners.get(event);
      var first = !handlers;
      if (first) {
        handlers = new Map();
        listeners.set(event, handlers);
      }
      var id = nextListener++;
      handlers.set(id, handler);
      var unlisten = function () {
        var current = listeners.get(event);
        if (!current || !current.delete(id)) return;
        if (current.size === 0) {
          listeners.delete(event);
          call('shell:event.unlisten', { event: event }).catch(function () {});
        }
      };
      var registered = first ? call('shell:event.listen', { event: event }) : Promise.resolve(null);
      return registered.then(function () { return unlisten; },
                             function (e) { unlisten(); throw e; });
    }
  });
  Object.defineProperty(window, 'bridge', { value: bridge, enumerable: true });
})();
)JS";

constexpr std::string_view kIsolatedWorld = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[@HANDLER@];
  if (!handler || window.top !== window) return;
  var TAG = @TAG@;
  var ORIGIN = @ORIGIN@;
  window.addEventListener('message', function (event) {
    if (event.source !== window || event.origin !== ORIGIN || location.origin !== ORIGIN) return;
    var data = event.data;
    if (typeof data !== 'string' || data.lastIndexOf(TAG, 0) !== 0) return;
    handler.postMessage(data.slice(TAG.length));
  });
})();
)JS";

}  // namespace

std::string page_world_script() { return replace_all(std::string(kPageWorld), "@TAG@", js_string(kTag)); }

std::string isolated_world_script(std::string_view origin) {
  auto s = replace_all(std::string(kIsolatedWorld), "@TAG@", js_string(kTag));
  s = replace_all(std::move(s), "@HANDLER@", js_string(kHandlerName));
  return replace_all(std::move(s), "@ORIGIN@", js_string(origin));
}

void Delivery::add_event(std::string_view event_json, std::string_view payload_json) {
  text_ += items_++ == 0 ? "[" : ",";
  text_ += "[0,";
  text_ += event_json;
  text_ += ',';
  text_ += payload_json;
  text_ += ']';
}

void Delivery::add_answer(unsigned long long id, bool ok, std::string_view value_json) {
  text_ += items_++ == 0 ? "[" : ",";
  text_ += "[1,";
  text_ += std::to_string(id);
  text_ += ok ? ",true," : ",false,";
  text_ += value_json;
  text_ += ']';
}

std::string Delivery::take() {
  std::string items = std::move(text_);
  items += items_ > 0 ? "]" : "[]";
  text_.clear();
  items_ = 0;
  return items;
}

std::string deliver_script(std::string_view items_json) {
  std::string s = "window.__quillonBridge.deliver(";
  s += items_json;
  s += ");void 0";
  return s;
}

}  // namespace shell::bridge
