// Ownership of GLib, GObject and WebKit values in types, so that no path of the window code
// (an early return, a callback that never runs) can leak a reference or release one twice.
//
//   Ref<T>       one counted reference to a GObject; copying takes another reference, which is
//                what lets a reference travel in a std::function (posted to the main thread, or
//                a command's reply). Ref<T, Traits> does the same for boxed types with their
//                own ref/unref pair (GBytes, WebKitUserScript, WebKitScriptMessageReply).
//   OwnedText    a gchar* the caller must g_free.
//   OwnedTexts   a NULL-ended gchar** the caller must g_strfreev.
//   OwnedError   a GError the caller must g_error_free.
//
// A function that hands over its reference ("transfer full": the *_new functions) is taken with
// adopt(); one that only lends it ("transfer none": a signal's arguments, getters) with share().
#pragma once

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

namespace qv::desktop::window {

struct GObjectRefs {
    static void ref(gpointer object) { g_object_ref(object); }
    static void unref(gpointer object) { g_object_unref(object); }
};

struct BytesRefs {
    static void ref(GBytes* bytes) { g_bytes_ref(bytes); }
    static void unref(GBytes* bytes) { g_bytes_unref(bytes); }
};

struct UserScriptRefs {
    static void ref(WebKitUserScript* script) { webkit_user_script_ref(script); }
    static void unref(WebKitUserScript* script) { webkit_user_script_unref(script); }
};

struct ScriptReplyRefs {
    static void ref(WebKitScriptMessageReply* reply) { webkit_script_message_reply_ref(reply); }
    static void unref(WebKitScriptMessageReply* reply) { webkit_script_message_reply_unref(reply); }
};

template <class T, class Refs = GObjectRefs>
class Ref {
public:
    Ref() = default;

    // Takes over the reference the caller holds (a value from a *_new function).
    [[nodiscard]] static Ref adopt(T* object) { return Ref(object); }
    // Takes a reference of its own to a value the caller was only lent.
    [[nodiscard]] static Ref share(T* object) {
        if (object) Refs::ref(object);
        return Ref(object);
    }

    Ref(const Ref& other) : object_(other.object_) {
        if (object_) Refs::ref(object_);
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) Refs::unref(object_);
    }

    [[nodiscard]] T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Ref(T* object) : object_(object) {}

    T* object_ = nullptr;
};

struct TextRelease {
    void operator()(gchar* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, TextRelease>;

struct TextsRelease {
    void operator()(gchar** texts) const { g_strfreev(texts); }
};
using OwnedTexts = std::unique_ptr<gchar*, TextsRelease>;

struct ErrorRelease {
    void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorRelease>;

} // namespace qv::desktop::window
