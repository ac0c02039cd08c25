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
  # The file is searched as text: list commands on its lines would meet its
  # empty lines, which the installation's script context handles under an
  # old policy.
  file(READ "${file}" text)
  string(FIND "\n${text}\n" "\n${line}\n" at)
  if(at EQUAL -1)
    if(NOT text STREQUAL "" AND NOT text MATCHES "\n$")
      file(APPEND "${file}" "\n")
    endif()
    file(APPEND "${file}" "${line}\n")
    message(STATUS "Added to ${file}: ${line}")
  endif()
endforeach()
