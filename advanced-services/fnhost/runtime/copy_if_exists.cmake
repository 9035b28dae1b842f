# Copies the directory SRC to DST when SRC exists (the node runtime's installed modules).
if(EXISTS "${SRC}")
  file(COPY "${SRC}/" DESTINATION "${DST}")
endif()
