// The attribute values of a built element as the browser's DOM reads them
// from the page: ReactPy's client sets most attributes through DOM
// properties, where a boolean's "" is false and an enumerated value can mean
// another thing; the mends are made on a copy handed to the constructor.
#pragma once

#include "core/ref.hpp"
#include "element_names.hpp"

namespace veltra::host {

// The attribute mapping to hand to the constructor: a new dict with the page's
// meaning for the browser (names as the tree builder gives them, booleans as
// True, inline handlers left out, a textarea's text as its value), or null
// when `attrs` needs no change. `textarea_value` is null except for a textarea.
Ref mended_attributes(PyObject* attrs, PyObject* name, Space space, PyObject* textarea_value);

// For the page head, which ReactPy writes out as HTML text with str() of each
// value, where values already mean what they meant in the page: a copy where
// the constructor would change `attrs` (ReactPy takes "key" out of the
// mapping) or a value is a list of texts (joined by blanks, as HTML writes
// it), else null.
Ref head_attributes(PyObject* attrs, PyObject* textarea_value);

}  // namespace veltra::host
