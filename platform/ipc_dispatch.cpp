// IPC dispatch: every call from web content is checked for shape, then against the permission
// policy with the caller's web view, window and page origin, then routed to the command table or
// to a service's operation table.
#include "platform/app.h"

#include <cstdio>
#include <stdexcept>

#include "platform/app_core.h"
#include "platform/ipc_message.h"
#include "platform/url.h"

namespace halvo::platform {

// ---- IpcReply ----

IpcReply::IpcReply(Sink sink, TextSink text_sink) : m_sink(std::move(sink)), m_text_sink(std::move(text_sink)) {}

IpcReply& IpcReply::operator=(IpcReply&& other) noexcept {
    if (this != &other) {
        if (m_sink) m_sink(fail("the shell dropped this call"));
        m_sink = std::move(other.m_sink);
        m_text_sink = std::move(other.m_text_sink);
        other.m_sink = nullptr;
        other.m_text_sink = nullptr;
    }
    return *this;
}

IpcReply::~IpcReply() {
    if (m_sink) m_sink(fail("the shell dropped this call"));
}

void IpcReply::settle(Result<Json> outcome) {
    if (!m_sink) return;
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    m_text_sink = nullptr;
    sink(std::move(outcome));
}

void IpcReply::settle_text(Result<JsonText> outcome) {
    if (!m_sink) return;
    if (!m_text_sink) {
        if (!outcome) return settle(fail(std::move(outcome.error())));
        auto value = Json::parse(outcome->text, nullptr, false);
        if (value.is_discarded()) return settle(fail("the shell's answer cannot be given to the page"));
        return settle(std::move(value));
    }
    auto sink = std::move(m_text_sink);
    m_sink = nullptr;
    m_text_sink = nullptr;
    sink(std::move(outcome));
}

void IpcReply::resolve(Json value) { settle(std::move(value)); }
void IpcReply::reject(std::string text) { settle(fail(std::move(text))); }

// ---- Service ----

const Service::TextOperation* Service::text_operation(std::string_view operation) const {
    const auto it = m_text_operations.find(operation);
    return it == m_text_operations.end() ? nullptr : &it->second;
}

void Service::declare_text_answers(TextOperations operations) {
    for (const auto& [name, operation] : operations) {
        if (!has_operation(name)) throw std::logic_error(std::string(this->name()) + "|" + name + " answers as text but is not declared");
    }
    m_text_operations = std::move(operations);
}

Result<Json> Service::call(App& app, const ServiceCall& call) {
    const auto it = m_operations.find(call.operation);
    if (it == m_operations.end()) return fail(std::string(name()) + "|" + std::string(call.operation) + " is not available");
    return it->second(app, call);
}

// ---- dispatch ----

// Calls of this many bytes or more are read off the UI thread: reading a catalogue write of a few
// megabytes into values takes tens of milliseconds, which the UI thread must not spend. Smaller
// calls (a search, a bill, a 50-row upsert) are read where they arrive, at once, unless calls of
// their web view are still queued to be read.
constexpr std::size_t k_large_call_bytes = 64 * 1024;

bool AppCore::takes_queued_place(const std::string& webview_label, bool large) {
    std::lock_guard lock(m_ipc_mutex);
    const auto queued = m_ipc_queued.find(webview_label);
    if (queued != m_ipc_queued.end()) return ++queued->second, true;
    if (large) m_ipc_queued.emplace(webview_label, 1);
    return large;
}

void AppCore::spawn_ipc_read(const std::string& webview_label, std::function<void(std::shared_ptr<void> read_done)> read) {
    // Ends this call's place in the queue once it has been routed (or dropped).
    auto read_done = std::shared_ptr<void>(nullptr, [this, webview_label](void*) {
        std::lock_guard lock(m_ipc_mutex);
        const auto queued = m_ipc_queued.find(webview_label);
        if (queued != m_ipc_queued.end() && --queued->second == 0) m_ipc_queued.erase(queued);
    });
    // One lane per web view: its calls are read one at a time in arrival order.
    m_runtime->spawn_on_lane("ipc-read " + webview_label,
                             [read = std::move(read), read_done = std::move(read_done)]() mutable { read(std::move(read_done)); });
}

void AppCore::on_ipc_message(const std::string& webview_label, const std::string& page_url, std::string_view frame_token,
                             std::string_view message_json, IpcReply reply, std::shared_ptr<const void> text_owner) {
    if (!takes_queued_place(webview_label, message_json.size() >= k_large_call_bytes))
        return read_ipc_call(webview_label, page_url, frame_token, message_json, std::move(reply), nullptr);
    if (!text_owner) {
        auto copy = std::make_shared<const std::string>(message_json);
        message_json = *copy;
        text_owner = std::move(copy);
    }
    spawn_ipc_read(webview_label, [this, webview_label, page_url, token = std::string(frame_token), message_json,
                                   text_owner = std::move(text_owner),
                                   reply = std::make_shared<IpcReply>(std::move(reply))](std::shared_ptr<void> read_done) mutable {
        read_ipc_call(webview_label, page_url, token, message_json, std::move(*reply), std::move(read_done));
    });
}

void AppCore::on_ipc_call_text(const std::string& webview_label, const std::string& page_url, std::string_view frame_token,
                               CallTextReader read_text, IpcReply reply) {
    // Always read off the UI thread: reading the text is what takes time.
    takes_queued_place(webview_label, true);
    spawn_ipc_read(webview_label, [this, webview_label, page_url, token = std::string(frame_token), read_text = std::move(read_text),
                                   reply = std::make_shared<IpcReply>(std::move(reply))](std::shared_ptr<void> read_done) mutable {
        auto text = read_text();
        read_text = nullptr; // what it holds is let go of here, on the worker
        if (!text) return reply->reject(std::move(text.error()));
        read_ipc_call(webview_label, page_url, token, *text, std::move(*reply), std::move(read_done));
    });
}

std::optional<std::string> AppCore::command_refusal(const Caller& caller, const std::string& cmd) const {
    if (!m_context.permissions || !m_context.permissions->allows_command(caller, cmd)) return not_allowed_text(cmd);
    if (!commands.find(cmd)) return unknown_command_text(cmd);
    return std::nullopt;
}

void AppCore::read_ipc_call(const std::string& webview_label, const std::string& page_url, std::string_view frame_token,
                            std::string_view message_json, IpcReply reply, std::shared_ptr<void> read_done) {
    Caller caller;
    caller.webview_label = webview_label;
    {
        std::lock_guard lock(m_registry_mutex);
        const auto it = m_webviews.find(webview_label);
        if (it == m_webviews.end()) return reply.reject("the calling webview is unknown");
        caller.window_label = it->second.window_label;
    }
    // Messages from web content are hostile until their shape is checked.
    // Read quickly when the call has the usual forms, by the general reader otherwise: either way
    // the same calls pass and fail (ipc_message.h).
    auto message = read_message(message_json);
    if (message.is_discarded() || !message.is_object()) return reply.reject("invalid call: expected an object {cmd, args}");
    // The committed page's origin belongs to its top-level frame only: a sub-frame (another
    // origin, or a sandboxed one) posts through the same handler but cannot carry the token.
    const auto frame = message.find("halvoFrame");
    const bool from_top_frame =
        frame_token.empty() || (frame != message.end() && frame->is_string() && frame->get_ref<const std::string&>() == frame_token);
    caller.origin = from_top_frame ? origin_of(page_url) : std::string("null");
    const auto cmd_it = message.find("cmd");
    if (cmd_it == message.end() || !cmd_it->is_string() || cmd_it->get_ref<const std::string&>().empty()) {
        return reply.reject("invalid call: cmd must be a non-empty text");
    }
    Json args = Json::object();
    if (const auto args_it = message.find("args"); args_it != message.end() && !args_it->is_null()) {
        if (!args_it->is_object()) return reply.reject("invalid call: args must be an object");
        // Moved, not copied: a statement's values can be a few thousand items.
        args = std::move(*args_it);
    }
    const auto& cmd = cmd_it->get_ref<const std::string&>();
    if (cmd.find('|') != std::string::npos) return dispatch_service_call(cmd, std::move(args), std::move(caller), std::move(reply));
    if (!read_done) return dispatch_command(cmd, std::move(args), std::move(caller), std::move(reply));
    // A call that would be refused on the UI thread is refused here, before its lists are
    // unpacked for nothing (the UI thread checks again: the answer is the same).
    if (auto refusal = command_refusal(caller, cmd)) return reply.reject(std::move(*refusal));
    // Command handlers run on the UI thread; the web view's next calls wait until this one ran.
    // A loop that has ended drops the task, and with it the reply (answered "dropped").
    // Its lists are unpacked here, off the UI thread, too.
    packed::unpack_lists(args);
    queue_on_ui([this, cmd, args = std::move(args), caller = std::move(caller), reply = std::make_shared<IpcReply>(std::move(reply)),
                 read_done = std::move(read_done)]() mutable {
        dispatch_command(cmd, std::move(args), std::move(caller), std::move(*reply), Lists::unpacked);
    });
}

void AppCore::dispatch_service_call(const std::string& cmd, Json args, Caller caller, IpcReply reply) {
    const auto bar = cmd.find('|');
    const auto service_name = std::string_view(cmd).substr(0, bar);
    const auto operation = std::string_view(cmd).substr(bar + 1);
    if (!m_context.permissions || !m_context.permissions->allows_operation(caller, service_name, operation)) {
        return reply.reject(not_allowed_text(cmd));
    }
    Service* target = nullptr;
    for (auto& service : services) {
        if (service->name() == service_name && service->has_operation(operation)) target = service.get();
    }
    if (!target) return reply.reject(cmd + " is not available");
    if (!target->reads_packed_lists()) packed::unpack_lists(args);
    auto lane = target->lane(operation, args);
    auto task = [this, target, cmd, args = std::move(args), caller = std::move(caller),
                 reply = std::make_shared<IpcReply>(std::move(reply))]() mutable {
        const auto operation = std::string_view(cmd).substr(cmd.find('|') + 1);
        try {
            // An operation that can write its answer as JSON text does so: the answer travels
            // to the page as text anyway.
            if (const auto* as_text = target->text_operation(operation))
                reply->settle_text((*as_text)(m_handle, ServiceCall{operation, args, caller}));
            else
                reply->settle(target->call(m_handle, ServiceCall{operation, args, caller}));
        } catch (const std::exception& error) {
            reply->reject(error.what());
        }
    };
    if (lane.empty())
        m_runtime->spawn(std::move(task));
    else
        m_runtime->spawn_on_lane(lane, std::move(task));
}

void AppCore::dispatch_command(const std::string& cmd, Json args, Caller caller, IpcReply reply, Lists lists) {
    if (auto refusal = command_refusal(caller, cmd)) return reply.reject(std::move(*refusal));
    const auto* handler = commands.find(cmd);
    if (lists == Lists::may_be_packed) packed::unpack_lists(args);
    // The arguments of a call read off the UI thread can be a tree of a few hundred thousand
    // values, and freeing it takes milliseconds: when the last holder lets go of it on the UI
    // thread (the handler has returned and kept no copy of the call), it is freed on a worker.
    std::shared_ptr<const Json> held;
    if (lists == Lists::unpacked) {
        held = std::shared_ptr<const Json>(new Json(std::move(args)), [this](const Json* tree) {
            auto owned = std::shared_ptr<const Json>(tree);
            if (m_backend->on_ui_thread()) m_runtime->spawn([owned = std::move(owned)]() mutable { owned.reset(); });
        });
    } else {
        held = std::make_shared<const Json>(std::move(args));
    }
    auto webview = get_webview(caller.webview_label);
    try {
        (*handler)(CommandCall{m_handle, cmd, *held, std::move(caller), std::move(webview), held}, std::move(reply));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "command %s failed: %s\n", cmd.c_str(), error.what());
    }
}

} // namespace halvo::platform
