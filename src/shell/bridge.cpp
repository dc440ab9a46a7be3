// The page-to-core channel: script messages with replies, the origin check, navigation policy, events.

#include "shell/bridge.h"

#include <jsc/jsc.h>

#include <exception>

#include "shell/assets.h"
#include "shell/builtins.h"
#include "shell/main_thread.h"
#include "shell/opener.h"

namespace parlowick::shell {

extern const char* const BRIDGE_SCRIPT;  // bridge_script.js, compiled in

namespace {

// The signal detail and the registered handler in attach_bridge must both use this name, or the
// page's messages do not reach on_message.
constexpr const char* CHANNEL = "parlowick";
std::string test_origin;
CommandHandler command_handler;

bool test_page(std::string_view url) {
  // The added slash ends the port number, so an origin on port 41234 does not match a page on port
  // 412345. With no test origin set, nothing matches.
  return !test_origin.empty() && url.starts_with(test_origin + "/");
}

std::string reply_text(const Responder::Reply& r) {
  // Success gives {"ok":true,"value":...} and failure {"ok":false,"error":...}, with "code" added
  // only when there is one. Invalid UTF-8 is replaced, since a throwing dump would leave the page
  // without its reply.
  Json out = r.ok ? Json{{"ok", true}, {"value", r.value}} : Json{{"ok", false}, {"error", r.error}};
  if (!r.ok && !r.code.empty()) out["code"] = r.code;
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The page's reply travels as JSON text, parsed by the injected script.
Responder responder_for(WebKitScriptMessageReply* reply, JSCContext* context) {
  // The reply and its context are needed after the signal handler has returned, so both are
  // referenced here and released in the posted task. The callback must therefore run exactly once:
  // without a reply the references stay held, and a second one would use released objects.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return Responder([reply, context](Responder::Reply r) {
    // The text is built on the replying thread, while the JavaScript objects are touched only on
    // the main thread. Going through the shared queue also keeps replies in order with other
    // posted work.
    post_to_main([reply, context, text = reply_text(r)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
}

void handle_call(AppWindow& window, const Json& message, const Responder& responder) {
  const char* uri = webkit_web_view_get_uri(window.view);
  // The address is checked on each call, as the view may have navigated since the bridge was
  // attached. Pages of the test origin may be shown but are refused here.
  if (!uri || !is_app_url(uri)) return responder.error("refused: only the app's own pages may call the core");
  if (!message.is_object() || !message.contains("name") || !message["name"].is_string())
    return responder.error("malformed call");

  // An absent kind becomes empty and ends as a malformed call. A kind that is not a string throws,
  // and on_message turns that into an error reply.
  const std::string kind = message.value("kind", "");
  const std::string name = message["name"].get<std::string>();
  Json args = message.contains("args") ? message["args"] : Json::object();
  if (kind == "command") {
    // A handler that returns false has not replied, so this error is the call's one answer; having
    // no handler installed ends the same way.
    if (!command_handler || !command_handler(name, std::move(args), responder))
      responder.error("unknown command " + name);
  } else if (kind == "op") {
    run_operation(window, name, Args(name, std::move(args)), responder);
  } else {
    responder.error("malformed call");
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& window = *static_cast<AppWindow*>(data);
  // Created before the try block so that the catch can still answer the page.
  Responder responder = responder_for(reply, jsc_value_get_context(value));
  try {
    gchar* json = jsc_value_to_json(value, 0);
    // A value with no JSON form becomes null and unparsable text becomes a discarded value;
    // neither is an object, so handle_call answers "malformed call".
    Json message = json ? Json::parse(json, nullptr, false) : Json();
    g_free(json);
    handle_call(window, message, responder);
  } catch (const std::exception& e) {
    responder.error(e.what());
  }
  // TRUE tells WebKit that the reply is taken care of, even though it is sent later.
  return TRUE;
}

// The page may only ever show the app's own pages. A link to the web that the
// user follows opens in the system browser instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  // New-window requests do not pass here even for the app's own address, so no second view is
  // opened.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_url(target) || test_page(target))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // All three conditions must hold, so a redirect or a script's own navigation cannot launch the
  // browser.
  if (webkit_navigation_action_is_user_gesture(action) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      page_may_open(target)) {
    // A failed launch is dropped: an exception must not unwind through WebKit's C frames, and the
    // navigation is refused below in either case.
    try {
      open_detached(std::string(target));
    } catch (const std::exception&) {
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void allow_test_origin(std::string origin) { test_origin = std::move(origin); }

void set_command_handler(CommandHandler handler) { command_handler = std::move(handler); }

void attach_bridge(AppWindow& window) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view);
  // Injection at document start puts the page API in place before the page's own scripts run;
  // subframes do not get it.
  WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // One content manager per view, so a message tells which window sent it.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + CHANNEL).c_str(),
                   G_CALLBACK(on_message), &window);
  // Registered after the signal is connected, so that no message can arrive without a listener.
  // The handler keeps the address of window, which must stay valid while messages can arrive.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, CHANNEL, nullptr);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

void deliver_event(const std::string& name, const std::string& payload_json) {
  // Dumping the name quotes and escapes it as a string literal, but the payload is inserted as it
  // is and must already be valid JSON. Name "x" with payload {"n":1} calls emit("x",{"n":1}). The
  // leading test skips pages where the API is not set up.
  const std::string script = "window.__PARLOWICK__&&window.__PARLOWICK__.emit(" + Json(name).dump() + "," +
                             payload_json + ");";
  for (AppWindow* window : all_windows()) {
    const char* uri = webkit_web_view_get_uri(window->view);
    if (!uri || !is_app_url(uri)) continue;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
}

}  // namespace parlowick::shell
