/*
 * Builds the script that gives the page its host object, and checks that a posted message starts
 * the way that script writes it. The template holds markers that bridge_script fills in. Calls
 * from the page are then posted as JSON text with the token first, the layout that
 * opens_with_token compares byte by byte. Events travel the other way: the body from
 * event_delivery_body calls the receiver the script defines, which parses the payload once and
 * hands the value to the listeners of that event.
 */
#include "desktop/bridge_script.hpp"

#include "app/app_config.hpp"
#include "base/json.hpp"

namespace av::window {
namespace {

// Everything the page could replace later (JSON, the handler's postMessage) is captured before
// any page script runs, so the token never passes through page code.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const TOKEN = __TOKEN__;
  if (location.protocol + '//' + location.host !== __ORIGIN__) return;
  const handler = window.webkit.messageHandlers.__HANDLER__;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  const send = (message) => post(stringify(message)).then((text) => {
    const reply = parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  });
  // The token goes first: the host looks at a message's first bytes before it reads the rest.
  const command = (cmd, args) => send({ token: TOKEN, cmd: String(cmd), args: args ?? {} });
  const host = (name, args) => send({ token: TOKEN, host: name, args: args ?? {} });

  const listeners = new Map();
  const listen = (event, cb) => {
    const name = String(event);
    const entry = { cb };
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(entry);
    return () => {
      const list = listeners.get(name);
      if (!list) return;
      const i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
      if (list.length === 0) listeners.delete(name);
    };
  };
  const deliver = (event, payload) => {
    const list = listeners.get(event);
    if (!list) return;
    const value = parse(payload);
    for (const { cb } of list.slice()) {
      try {
        cb(value);
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, '__AMBERVAULT_EVENT__', { value: deliver });
  Object.defineProperty(window, '__AMBERVAULT__', {
    value: Object.freeze({
      invoke: command,
      listen,
      appVersion: () => host('app.version'),
      appDataDir: () => host('path.app_data_dir'),
      ask: (message, options) => host('dialog.ask', { ...options, message }),
      confirm: (message, options) => host('dialog.confirm', { ...options, message }),
      message: (message, options) => host('dialog.message', { ...options, message }),
      open: (options) => host('dialog.open', options),
      save: (options) => host('dialog.save', options),
      readClipboardText: () => host('clipboard.read_text'),
      writeClipboardText: (text) => host('clipboard.write_text', { text }),
      openUrl: (url) => host('shell.open', { url }),
      onDragDrop: (cb) => listen(__DRAG_DROP__, cb),
    }),
  });
})();
)JS";

// Goes on searching after the inserted value, so a value that contains its own marker is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view marker, const std::string& value) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
}

}  // namespace

std::string bridge_script(std::string_view token) {
    std::string script(kScript);
    // Values enter the script as JSON literals, never as code.
    replace_all(script, "__TOKEN__", json::compact(Json(token)));
    replace_all(script, "__ORIGIN__", json::compact(Json(config::page_origin)));
    replace_all(script, "__DRAG_DROP__", json::compact(Json(drag_drop_event)));
    // The handler name goes in bare, because it stands as a property name after messageHandlers;
    // it has to be a valid JavaScript identifier.
    replace_all(script, "__HANDLER__", std::string(bridge_handler_name));
    return script;
}

bool opens_with_token(std::string_view message, std::string_view token) {
    // These are the bytes JSON.stringify gives for an object whose first key is token, without
    // spaces. The checks run left to right, so neither substr starts past the end of the message.
    // The closing quote makes the match exact: with token ab12, a message that opens with ab123
    // fails.
    constexpr std::string_view opening = "{\"token\":\"";
    return message.starts_with(opening) && message.substr(opening.size()).starts_with(token) &&
           message.substr(opening.size() + token.size()).starts_with('"');
}

std::string_view event_delivery_body() { return "window.__AMBERVAULT_EVENT__(event, payload);"; }

}  // namespace av::window
