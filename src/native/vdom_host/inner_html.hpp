// A content list written out as the HTML text the browser would read into
// the same elements and texts.
#pragma once

#include "core/ref.hpp"
#include "element_names.hpp"

namespace veltra::host {

// The HTML of the entries of `contents_list`, the children of an element
// named `parent_name` (which tells whether its texts are raw): elements with
// their attributes as the page wrote them (lists joined by blanks, inline
// handlers left out), texts escaped. Entries of no known form, or whose name
// is none under `rules`, are left out.
Ref inner_html(PyObject* contents_list, PyObject* parent_name, NameRules rules);

}  // namespace veltra::host
