// The compiled part of Boost.JSON, built once for the whole library; the reader uses its
// event-driven parser.
#include <boost/json/src.hpp>
