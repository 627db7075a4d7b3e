# Applies VANTREL_SANITIZE to everything built below the top level.
if(VANTREL_SANITIZE)
  set(_san_flags -fsanitize=${VANTREL_SANITIZE} -fno-omit-frame-pointer -g)
  if(VANTREL_SANITIZE MATCHES "undefined")
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${VANTREL_SANITIZE})
endif()
