// Boost.URL compiled into the Windows programs (no mingw build of the library exists).
#include <boost/url/src.hpp>
