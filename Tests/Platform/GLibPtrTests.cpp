// The owners of GLib pointers: each reference is given back exactly once,
// and an owner used for an out-parameter is empty when the call fills it.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "Platform/Desktop/GLibPtr.hpp"

using namespace hushwall;

namespace {

// An object that says when its last reference went.
GObject* watchedObject(bool& gone) {
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_weak_ref(object, [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, &gone);
    return object;
}

}  // namespace

TEST(GLibPtr, TheLastOwnerGivesTheReferenceBackAndAMovedFromOneNothing) {
    bool gone = false, overwritten = false;
    {
        GObjectPtr<GObject> first(watchedObject(gone));
        GObjectPtr<GObject> second(std::move(first));
        EXPECT_FALSE(first);
        GObjectPtr<GObject> third(watchedObject(overwritten));
        third = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_TRUE(overwritten) << "what the owner held before is given back";
        EXPECT_FALSE(gone);
    }
    EXPECT_TRUE(gone);

    bool kept = false;
    GObject* released = nullptr;
    {
        GObjectPtr<GObject> owner(watchedObject(kept));
        released = owner.release();
    }
    EXPECT_FALSE(kept) << "release() hands the reference to the caller";
    g_object_unref(released);
    EXPECT_TRUE(kept);

    bool replaced = false;
    GObjectPtr<GObject> owner(watchedObject(replaced));
    owner.reset(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    EXPECT_TRUE(replaced);
}

TEST(GLibPtr, AnOwnerForAnOutParameterIsEmptiedForEachCall) {
    GCharPtr text;
    GErrorPtr error;
    EXPECT_FALSE(g_file_get_contents("/nonexistent/first", text.out(), nullptr, error.out()));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
    // GLib keeps an error already set and only warns: the owner must be empty
    // for the second call.
    EXPECT_FALSE(g_file_get_contents("/nonexistent/second", text.out(), nullptr, error.out()));
    EXPECT_NE(errorText(error).find("/nonexistent/second"), std::string::npos) << errorText(error);
    EXPECT_EQ(errorText(GErrorPtr(), "none"), "none");

    ASSERT_TRUE(g_file_get_contents("/proc/self/comm", text.out(), nullptr, error.out()));
    EXPECT_FALSE(error) << "emptied for the call that succeeded";
    ASSERT_TRUE(text);
    EXPECT_NE(text.get()[0], '\0');
}
