#pragma once
// RAII for every GLib, GObject and WebKit resource of the backend, and for signal connections:
// no reference is dropped by hand.
#include <string>
#include <utility>

#include <glib-object.h>

namespace halvo::platform::gtk {

// Owns one reference (or one allocation) of a `T`, released with `Release` when the handle goes.
template <typename T, auto Release>
class Handle {
public:
    Handle() = default;
    // Takes over a reference (or allocation) the caller owns.
    static Handle adopt(T* object) {
        Handle out;
        out.m_object = object;
        return out;
    }
    Handle(Handle&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    void reset() {
        if (m_object) Release(std::exchange(m_object, nullptr));
    }
    // Gives the reference back to the caller, who releases it.
    T* release() { return std::exchange(m_object, nullptr); }
    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

template <typename T>
inline void unref_object(T* object) {
    g_object_unref(object);
}

template <typename T>
using GObjectPtr = Handle<T, &unref_object<T>>;

// Adds a reference of its own to a GObject the caller does not own.
template <typename T>
GObjectPtr<T> retain_object(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr<T>::adopt(object);
}

inline void free_text(char* text) { g_free(text); }
using GText = Handle<char, &free_text>;
using GErrorPtr = Handle<GError, &g_error_free>;
using GBytesPtr = Handle<GBytes, &g_bytes_unref>;

// The message of an error the caller owns, which is freed.
inline std::string take_error(GError* error) {
    GErrorPtr owned = GErrorPtr::adopt(error);
    return error && error->message ? error->message : "unknown error";
}

// Disconnects every handler that `data` connected on `instance` when it goes.
class SignalScope {
public:
    SignalScope(gpointer instance, gpointer data) : m_instance(instance), m_data(data) {
        if (m_instance) g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
    }
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;
    ~SignalScope() {
        if (m_instance) {
            g_signal_handlers_disconnect_by_data(m_instance, m_data);
            g_object_remove_weak_pointer(G_OBJECT(m_instance), &m_instance);
        }
    }

private:
    gpointer m_instance;
    gpointer m_data;
};

} // namespace halvo::platform::gtk
