// The host stand-in's configuration loader: good documents become node
// trees, malformed ones a clear error with a position.
#include "common/glib_ptr.h"
#include "tagwell-node-ptr.h"

#include <glib/gstdio.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Node = sipcall::Owned<TagwellNode>;

// Only the list is freed here, since the nodes belong to the tree. The names are copied, so the
// result may outlive it.
std::vector<std::string> child_names(TagwellNode *node) {
  std::vector<std::string> names;
  sipcall::Owned<GList> tags(tagwell_get_all_tags(node));
  for (GList *tag = tags.get(); tag != nullptr; tag = tag->next)
    names.push_back(tagwell_node_get_name(static_cast<TagwellNode *>(tag->data)));
  return names;
}

TEST(TagwellXml, BuildsTreeOfChildTags) {
  sipcall::Owned<GError> error;
  Node root(tagwell_node_new_from_string("<?xml version=\"1.0\"?>\n<!-- door -->\n"
                                         "<action name=\"door\">\n  <plugin> sipcall </plugin>\n"
                                         "  <sofile>/usr/lib/libsipcall.so</sofile>\n"
                                         "  <plugin>second</plugin>\n</action>\n",
                                         -1, sipcall::out(error)));
  ASSERT_TRUE(root) << error->message;
  EXPECT_STREQ(tagwell_node_get_name(root.get()), "action");
  // Repeated tags are kept in document order, and neither the whitespace nor the comment before
  // the root shows up as a tag.
  EXPECT_EQ(child_names(root.get()), (std::vector<std::string>{"plugin", "sofile", "plugin"}));
  TagwellNode *plugin = tagwell_find_tag(root.get(), "plugin");
  ASSERT_NE(plugin, nullptr);
  // The first of the two plugin tags is found, not "second", and its text " sipcall " comes back
  // without the surrounding blanks.
  EXPECT_STREQ(tagwell_node_get_text(plugin), "sipcall");
  EXPECT_STREQ(tagwell_node_get_text(tagwell_find_tag(root.get(), "sofile")), "/usr/lib/libsipcall.so");
  EXPECT_EQ(tagwell_find_tag(root.get(), "missing"), nullptr);
  // A lookup does not match the node it starts from, nor a sibling of the same name.
  EXPECT_EQ(tagwell_find_tag(plugin, "plugin"), nullptr);
  EXPECT_TRUE(child_names(plugin).empty());
}

TEST(TagwellXml, NullNodeHasNoTags) {
  EXPECT_EQ(tagwell_get_all_tags(nullptr), nullptr);
  EXPECT_EQ(tagwell_find_tag(nullptr, "plugin"), nullptr);
}

struct Malformed {
  const char *name;
  const char *xml;
  const char *position; // what the message must name
};

void PrintTo(const Malformed &c, std::ostream *out) { *out << c.name; }

class TagwellMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(TagwellMalformed, IsErrorNamingPosition) {
  sipcall::Owned<GError> error;
  Node root(tagwell_node_new_from_string(GetParam().xml, -1, sipcall::out(error)));
  EXPECT_FALSE(root);
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), TAGWELL_XML_ERROR, TAGWELL_XML_ERROR_MALFORMED));
  EXPECT_NE(std::string(error->message).find(GetParam().position), std::string::npos) << error->message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagwellMalformed,
    testing::Values(Malformed{"Unclosed", "<action>\n  <plugin>\n</action>", "line 3"},
                    Malformed{"Mismatched", "<action><plugin></sofile></action>", "line 1 char"},
                    Malformed{"Empty", "", "line 1"}, Malformed{"OnlyWhitespace", "  \n ", "line"},
                    Malformed{"TwoRoots", "<a/>\n<b/>", "line 2 char"},
                    Malformed{"TextOutsideRoot", "<a/>\ntrailing", "line 2"},
                    Malformed{"BadEntity", "<a>&bogus;</a>", "line 1"},
                    Malformed{"NotUtf8", "<a>\xff\xfe</a>", "line 1"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(TagwellXml, FileErrorsNameTheFile) {
  sipcall::Owned<GError> error;
  Node missing(tagwell_node_new_from_file("/nonexistent/action.xml", sipcall::out(error)));
  EXPECT_FALSE(missing);
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), TAGWELL_XML_ERROR, TAGWELL_XML_ERROR_IO));

  gchar *path = nullptr;
  gint fd = g_file_open_tmp("tagwell-XXXXXX.xml", &path, nullptr);
  ASSERT_GE(fd, 0);
  // Only the path is needed from here on. Its holder frees the string even when an assertion
  // leaves the test early.
  g_close(fd, nullptr);
  sipcall::Owned<gchar> owned_path(path);
  ASSERT_TRUE(g_file_set_contents(path, "<action>\n<plugin>\n", -1, nullptr));
  // GLib expects an error location to hold null before a call, so the earlier error is released
  // before the holder is used again.
  error.reset();
  Node malformed(tagwell_node_new_from_file(path, sipcall::out(error)));
  EXPECT_FALSE(malformed);
  ASSERT_TRUE(error);
  EXPECT_NE(std::string(error->message).find(path), std::string::npos) << error->message;
  EXPECT_NE(std::string(error->message).find("line"), std::string::npos) << error->message;
  g_unlink(path);

  ASSERT_TRUE(g_file_set_contents(path, "<action><plugin/><sofile/></action>", -1, nullptr));
  Node good(tagwell_node_new_from_file(path, nullptr));
  EXPECT_TRUE(good);
  g_unlink(path);
}

// Runs @work on a thread with a small stack, so that a walk taking a frame
// per level of nesting fails here at any build's frame size.
void on_small_stack(std::function<void()> work) {
  // 256 KiB are 262144 bytes; for the 100000 levels nested below, that leaves under 3 bytes of
  // stack per level, far less than any call frame.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // Without captures the lambda converts to the plain function pointer that pthread_create takes,
  // so the work travels through the data pointer.
  auto body = [](void *data) -> void * {
    (*static_cast<std::function<void()> *>(data))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &work), 0);
  // The thread uses work, and whatever it captured by reference, through a pointer, so this
  // function must not return before the thread has ended.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(TagwellXml, DeepNestingIsBuiltStrippedAndFreed) {
  constexpr int kDepth = 100000;
  std::string open;
  std::string close;
  for (int i = 0; i < kDepth; i++) {
    open += "<a>";
    close += "</a>";
  }
  const std::string deep = "<action><plugin/><sofile/>" + open + "  deepest\n" + close + "</action>";
  // The same depth left unclosed: the half-built tree goes down the failure path.
  const std::string unclosed = "<action>" + open;
  on_small_stack([&] {
    // Both this tree and the refused one go out of scope inside the lambda, so freeing them runs
    // on the small stack as well as parsing them.
    Node root(tagwell_node_new_from_string(deep.c_str(), -1, nullptr));
    ASSERT_TRUE(root);
    EXPECT_EQ(child_names(root.get()), (std::vector<std::string>{"plugin", "sofile", "a"}));
    TagwellNode *node = tagwell_find_tag(root.get(), "a");
    // The lookup above already reached level 1, so 99999 more steps lead to the innermost of the
    // 100000 tags. A level that is missing ends the loop with null, which the next assertion
    // reports.
    for (int level = 1; level < kDepth && node != nullptr; level++)
      node = tagwell_find_tag(node, "a");
    ASSERT_NE(node, nullptr);
    // The text was written as "  deepest\n", so stripping is checked at full depth too.
    EXPECT_STREQ(tagwell_node_get_text(node), "deepest");

    sipcall::Owned<GError> error;
    Node refused(tagwell_node_new_from_string(unclosed.c_str(), -1, sipcall::out(error)));
    EXPECT_FALSE(refused);
    EXPECT_TRUE(error);
  });
}

} // namespace
