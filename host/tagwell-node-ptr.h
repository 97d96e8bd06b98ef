// Owning pointer for a configuration node built with tagwell-xml.h, for the
// C++ code that plays the host: sipcall::Owned<TagwellNode>.
#pragma once

#include "common/glib_ptr.h"
#include "tagwell-xml.h"

namespace sipcall {

template <> struct Free<TagwellNode> {
  void operator()(TagwellNode *node) const noexcept { tagwell_node_free(node); }
};

} // namespace sipcall
