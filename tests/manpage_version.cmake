# cmake -DPAGE=FILE -DVERSION=X.Y -P manpage_version.cmake: fails unless the
# manual page's .TH line names "vornak X.Y".
file(STRINGS ${PAGE} th LIMIT_COUNT 1)
string(FIND "${th}" "\"vornak ${VERSION}\"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE}: the .TH line does not name version ${VERSION}: ${th}")
endif()
