# Run at installation: strongSwan's own files take up every tunnel file the
# agent writes into /etc/ipsec.d ("<name>.ipsec.conf", "<name>.ipsec.secrets").
# Debian's files include nothing of the folder. A line already there is not
# added again; a file that is not there (strongSwan not installed) is left so.
set(root "$ENV{DESTDIR}")
foreach(entry IN ITEMS "ipsec.conf|include /etc/ipsec.d/*.ipsec.conf"
                       "ipsec.secrets|include /etc/ipsec.d/*.ipsec.secrets")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 line)
  set(file "${root}/etc/${name}")
  if(NOT EXISTS "${file}")
    message(STATUS "Not found, left alone: ${file}")
    continue()
  endif()
  file(STRINGS "${file}" lines)
  list(FIND lines "${line}" at)
  if(at EQUAL -1)
    file(READ "${file}" text)
    if(NOT text STREQUAL "" AND NOT text MATCHES "\n$")
      file(APPEND "${file}" "\n")
    endif()
    file(APPEND "${file}" "${line}\n")
    message(STATUS "Added to ${file}: ${line}")
  endif()
endforeach()
