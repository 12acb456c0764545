#include "python/functions.hpp"

namespace stridekit::python {

bool add_message_parser_classes(PyObject*) { return true; }

}  // namespace stridekit::python
