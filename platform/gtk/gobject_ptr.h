/*
 * Holds one GObject reference per non-null pointer object and drops it on destruction; adopting
 * leaves the count as it is, retaining raises it first. The signal scope owns no reference and may
 * outlive its instance.
 */
#pragma once
// RAII for GObject references and signal connections.
#include <utility>

#include <glib-object.h>

namespace halvo::platform::gtk {

template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns.
    static GObjectPtr adopt(T* object) {
        GObjectPtr out;
        out.m_object = object;
        return out;
    }
    // Adds a reference of its own.
    static GObjectPtr retain(T* object) {
        if (object) g_object_ref(object);
        return adopt(object);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        reset();
        m_object = std::exchange(other.m_object, nullptr);
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    void reset() {
        // The member is cleared before the unref, so code run by the object's disposal finds it
        // null.
        if (m_object) g_object_unref(std::exchange(m_object, nullptr));
    }
    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// Disconnects every handler that `data` connected on `instance` when it goes.
class SignalScope {
public:
    SignalScope(gpointer instance, gpointer data) : m_instance(instance), m_data(data) {
        // GLib nulls m_instance when the object is disposed, and the destructor then skips it. The
        // member's own address is registered, so the scope must stay where it was built.
        if (m_instance) g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
    }
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;
    ~SignalScope() {
        if (m_instance) {
            // Matches on the data pointer alone, whichever code connected the handler.
            g_signal_handlers_disconnect_by_data(m_instance, m_data);
            g_object_remove_weak_pointer(G_OBJECT(m_instance), &m_instance);
        }
    }

private:
    gpointer m_instance;
    gpointer m_data;
};

} // namespace halvo::platform::gtk
