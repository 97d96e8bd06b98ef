// Stand-in for the host's configuration-node library: an XML element tree
// built with GMarkup.
#include "tagwell-xml.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Turns XML text into a tree of nodes and answers lookups on it. While parse() runs, GMarkup calls
// the three callbacks, which share one ParseState: its root owns the tree and its open stack
// points at the elements still being filled. Only a successful parse releases the root to the
// caller, who then frees the whole tree through it. Nodes and strings returned by the lookups stay
// inside the tree and die with it. Attributes are ignored.
struct _TagwellNode {
  std::string name;
  std::string text;
  std::vector<std::unique_ptr<TagwellNode>> children;

  _TagwellNode() = default;
  _TagwellNode(const _TagwellNode &) = delete;
  _TagwellNode &operator=(const _TagwellNode &) = delete;
  ~_TagwellNode();
};

// A configuration may nest as deep as memory allows, so the subtree is
// released from a work list: one frame per level would exhaust the stack.
_TagwellNode::~_TagwellNode() {
  std::vector<std::unique_ptr<TagwellNode>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<TagwellNode> node = std::move(pending.back());
    pending.pop_back();
    // For a chain a > b > c, destroying a queues b; b hands c to the queue before it dies, so the
    // destructor that runs for b finds no children and the nesting stays one level deep.
    for (auto &child : node->children)
      pending.push_back(std::move(child));
    // The moved-from entries are null pointers still in the vector. Left there, the node's own
    // destructor would queue them and dereference null.
    node->children.clear();
  }
}

G_DEFINE_QUARK(tagwell-xml-error-quark, tagwell_xml_error)

namespace {

struct ParseState {
  std::unique_ptr<TagwellNode> root;
  // The last entry is the innermost element. Growing a children vector moves only the owning
  // pointers, not the nodes, so these stay valid.
  std::vector<TagwellNode *> open; // borrowed: the elements not yet closed
};

void set_position_error(GMarkupParseContext *context, GError **error, const char *what) {
  gint line = 0;
  gint column = 0;
  g_markup_parse_context_get_position(context, &line, &column);
  g_set_error(error, TAGWELL_XML_ERROR, TAGWELL_XML_ERROR_MALFORMED, "Error on line %d char %d: %s", line,
              column, what);
}

void on_start_element(GMarkupParseContext *context, const gchar *name, const gchar **, const gchar **,
                      gpointer data, GError **error) {
  auto *state = static_cast<ParseState *>(data);
  auto node = std::make_unique<TagwellNode>();
  node->name = name;
  TagwellNode *borrowed = node.get();
  if (!state->open.empty()) {
    state->open.back()->children.push_back(std::move(node));
  } else if (!state->root) {
    // The root stays set after it closes, which is how a later top-level element is told apart and
    // refused.
    state->root = std::move(node);
  } else {
    set_position_error(context, error, "a second root element");
    return;
  }
  state->open.push_back(borrowed);
}

void strip(std::string &text) {
  const char *spaces = " \t\r\n";
  // Text of white space only is emptied here; the next search then finds nothing, and npos + 1
  // wraps to 0, a valid position in an empty string.
  text.erase(0, text.find_first_not_of(spaces));
  text.erase(text.find_last_not_of(spaces) + 1);
}

// An element's text is complete when it closes: stripping it here needs no
// walk over the finished tree.
void on_end_element(GMarkupParseContext *, const gchar *, gpointer data, GError **) {
  auto *state = static_cast<ParseState *>(data);
  strip(state->open.back()->text);
  state->open.pop_back();
}

void on_text(GMarkupParseContext *context, const gchar *text, gsize length, gpointer data, GError **error) {
  auto *state = static_cast<ParseState *>(data);
  if (!state->open.empty()) {
    // Text can arrive in several pieces, so it is appended: "x<b/>y" gives the outer element "xy".
    state->open.back()->text.append(text, length);
    return;
  }
  for (gsize i = 0; i < length; i++) {
    if (!g_ascii_isspace(text[i])) {
      set_position_error(context, error, "text outside the root element");
      return;
    }
  }
}

TagwellNode *parse(const gchar *xml, gssize length, GError **error) {
  // With no passthrough handler, comments, processing instructions and CDATA sections leave
  // nothing in the tree.
  static const GMarkupParser parser = {on_start_element, on_end_element, on_text, nullptr, nullptr};
  ParseState state;
  // Declared after the state it points to, so it is destroyed first. On failure the state then
  // frees the partial tree.
  std::unique_ptr<GMarkupParseContext, decltype(&g_markup_parse_context_free)> context(
      g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, &state, nullptr),
      g_markup_parse_context_free);
  GError *local = nullptr;
  // A length of -1 means the text is null-terminated. Ending the parse is what catches elements
  // left unclosed.
  if (!g_markup_parse_context_parse(context.get(), xml, length, &local) ||
      !g_markup_parse_context_end_parse(context.get(), &local)) {
    // GMarkup's own errors already carry the position; ours carry it too.
    if (local->domain == G_MARKUP_ERROR) {
      g_set_error_literal(error, TAGWELL_XML_ERROR, TAGWELL_XML_ERROR_MALFORMED, local->message);
      g_error_free(local);
    } else {
      g_propagate_error(error, local);
    }
    return nullptr;
  }
  if (!state.root) {
    g_set_error_literal(error, TAGWELL_XML_ERROR, TAGWELL_XML_ERROR_MALFORMED,
                        "Error on line 1 char 1: the document has no root element");
    return nullptr;
  }
  return state.root.release();
}

} // namespace

TagwellNode *tagwell_node_new_from_string(const gchar *xml, gssize length, GError **error) {
  g_return_val_if_fail(xml != nullptr, nullptr);
  try {
    return parse(xml, length, error);
  } catch (const std::bad_alloc &) {
    g_set_error_literal(error, TAGWELL_XML_ERROR, TAGWELL_XML_ERROR_MALFORMED, "out of memory");
    return nullptr;
  }
}

TagwellNode *tagwell_node_new_from_file(const gchar *path, GError **error) {
  g_return_val_if_fail(path != nullptr, nullptr);
  gchar *contents = nullptr;
  gsize length = 0;
  GError *local = nullptr;
  if (!g_file_get_contents(path, &contents, &length, &local)) {
    // The code changes to this library's domain, so callers need not know GLib's file errors.
    g_set_error_literal(error, TAGWELL_XML_ERROR, TAGWELL_XML_ERROR_IO, local->message);
    g_error_free(local);
    return nullptr;
  }
  // The nodes hold copies of the text, so the buffer can be freed whether or not parsing
  // succeeded.
  TagwellNode *node = tagwell_node_new_from_string(contents, static_cast<gssize>(length), &local);
  g_free(contents);
  if (node == nullptr)
    g_propagate_prefixed_error(error, local, "%s: ", path);
  return node;
}

void tagwell_node_free(TagwellNode *node) { delete node; }

const gchar *tagwell_node_get_name(TagwellNode *node) {
  g_return_val_if_fail(node != nullptr, nullptr);
  return node->name.c_str();
}

const gchar *tagwell_node_get_text(TagwellNode *node) {
  g_return_val_if_fail(node != nullptr, nullptr);
  return node->text.c_str();
}

// Walking backwards while prepending gives document order without a walk to the list's end for
// each child. A childless node gives NULL, the empty GList.
GList *tagwell_get_all_tags(TagwellNode *node) {
  if (node == nullptr)
    return nullptr;
  GList *tags = nullptr;
  for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
    tags = g_list_prepend(tags, it->get());
  return tags;
}

// Looks at direct children only, not deeper descendants, and matches the name exactly, including
// case.
TagwellNode *tagwell_find_tag(TagwellNode *node, const gchar *name) {
  if (node == nullptr || name == nullptr)
    return nullptr;
  for (auto &child : node->children) {
    if (child->name == name)
      return child.get();
  }
  return nullptr;
}
