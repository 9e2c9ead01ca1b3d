# The ctest entries of a GoogleTest program: one entry per test suite, running the suite's cases
# in one process (a process a case costs more than most cases do, above all under the
# sanitizers), and one entry per case for a suite named in ALONE (cases that run the built
# program or a browser for seconds each, which ctest -j must run side by side) and for a suite of
# one case. Listed when ctest starts, not after linking: a test program run while the parallel
# build still links others can fail with "Text file busy".
#
#   zorv_gtest_entries(<target> [EACH_CASE] [ALONE <suite>...] [FILTER <gtest filter>]
#                      [TIMEOUT <s>] [ALONE_COST <n>])
#
# EACH_CASE gives every case of the program an entry of its own.
#
# A suite's entry is named "<suite>.*" (its --gtest_filter); a case's "<suite>.<case>", as
# GoogleTest names it. A failing case is named in the entry's output by GoogleTest's own
# "[  FAILED  ]" lines.

set(ZORV_GTEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# The cases that take a minute or more, as "<name regex>=<seconds>": ctest -j starts them first,
# so that a run from a fresh build folder (no timings of its own yet) does not end waiting on
# one that started late. A case not matched starts in the usual order.
set(ZORV_LONG_CASES
  "^LateListing\\.AnUnclearCreate=230"
  "^StopUntilUnlisted\\.=170"
  "^CloreRentLate\\.=115"
  "^VenuePaceRun\\.=100"
  "^GpuStops\\.=80"
  "AuditFailingStops\\.TheKillSwitch=70"
  "CloreRentRun\\.OneRental=70"
  "^VastUnclearCreates\\.=50"
  "^VastRun\\.=50")

function(zorv_gtest_entries target)
  cmake_parse_arguments(arg "EACH_CASE" "FILTER;TIMEOUT;ALONE_COST" "ALONE" ${ARGN})
  if(arg_EACH_CASE)
    set(arg_ALONE "*")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  if(NOT arg_ALONE_COST)
    set(arg_ALONE_COST 0)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_entries")
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${base}.cmake]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${base}_include.cmake]==] OR\n"
    "     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${ZORV_GTEST_GROUPS_SCRIPT}]==])\n"
    "    include([==[${ZORV_GTEST_GROUPS_SCRIPT}]==])\n"
    "    zorv_write_gtest_entries(\n"
    "      EXE [==[$<TARGET_FILE:${target}>]==]\n"
    "      OUT [==[${base}.cmake]==]\n"
    "      WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      FILTER [==[${arg_FILTER}]==]\n"
    "      TIMEOUT ${arg_TIMEOUT}\n"
    "      ALONE_COST ${arg_ALONE_COST}\n"
    "      ALONE ${arg_ALONE})\n"
    "  endif()\n"
    "  include([==[${base}.cmake]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# Two programs with a suite of the same name would give two entries of one name: the script
# stops ctest instead.
function(zorv_claim_entry_name script_var name exe)
  string(MD5 id "${name}")
  string(APPEND ${script_var}
    "if(DEFINED zorv_entry_${id})\n"
    "  message(FATAL_ERROR [==[${exe} and another test program both have the entry ${name}]==])\n"
    "endif()\n"
    "set(zorv_entry_${id} 1)\n")
  set(${script_var} "${${script_var}}" PARENT_SCOPE)
endfunction()

# Run by ctest: lists the program's cases and writes the entries' add_test lines to OUT.
function(zorv_write_gtest_entries)
  cmake_parse_arguments(arg "" "EXE;OUT;WORKDIR;FILTER;TIMEOUT;ALONE_COST" "ALONE" ${ARGN})
  set(filter)
  # What the filter leaves out ("-A.*:B.*") is left out of each suite's entry too.
  set(left_out "")
  if(arg_FILTER)
    set(filter "--gtest_filter=${arg_FILTER}")
    string(FIND "${arg_FILTER}" "-" dash)
    if(dash GREATER_EQUAL 0)
      string(SUBSTRING "${arg_FILTER}" ${dash} -1 left_out)
    endif()
  endif()
  execute_process(COMMAND "${arg_EXE}" --gtest_list_tests ${filter}
    WORKING_DIRECTORY "${arg_WORKDIR}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the cases of ${arg_EXE} failed (${rc}):\n${listing}${errors}")
  endif()
  # The comments after a parameterized name ("# GetParam() = ...") may hold any character; the
  # names themselves are identifiers joined by "/".
  string(REGEX REPLACE "[ \t]+#[^\n]*" "" listing "${listing}")
  if(listing MATCHES "[][;\\\"$]")
    message(FATAL_ERROR "${arg_EXE} lists a name CMake cannot hold:\n${listing}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")

  # Suites in listing order, each with its cases.
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^Running main")
      continue()
    elseif(line MATCHES "^  +([^ ].*)$")
      if(suite)
        list(APPEND cases_${suite_id} "${CMAKE_MATCH_1}")
      endif()
    elseif(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      string(MAKE_C_IDENTIFIER "${suite}" suite_id)
      list(APPEND suites "${suite}")
      set(cases_${suite_id})
    endif()
  endforeach()

  set(script "")
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" suite_id)
    set(cases ${cases_${suite_id}})
    list(LENGTH cases count)
    # A parameterized suite is named by its instantiation ("Days/CloreRestartRun") or by itself.
    string(REGEX REPLACE "^.*/" "" bare "${suite}")
    list(FIND arg_ALONE "${suite}" listed)
    if(listed EQUAL -1)
      list(FIND arg_ALONE "*" listed)
    endif()
    if(listed EQUAL -1)
      list(FIND arg_ALONE "${bare}" listed)
    endif()
    if(count EQUAL 1 OR listed GREATER -1)
      foreach(case IN LISTS cases)
        set(name "${suite}.${case}")
        zorv_claim_entry_name(script "${name}" "${arg_EXE}")
        string(APPEND script
          "add_test([==[${name}]==] [==[${arg_EXE}]==] [==[--gtest_filter=${name}]==]"
          " --gtest_also_run_disabled_tests)\n"
          "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY"
          " [==[${arg_WORKDIR}]==] TIMEOUT ${arg_TIMEOUT}"
          " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
        set(cost)
        if(listed GREATER -1)
          set(cost ${arg_ALONE_COST})
        endif()
        foreach(long IN LISTS ZORV_LONG_CASES)
          string(REGEX MATCH "^(.*)=([0-9]+)$" pair "${long}")
          set(pattern "${CMAKE_MATCH_1}")
          set(seconds ${CMAKE_MATCH_2})
          if(name MATCHES "${pattern}")
            set(cost ${seconds})
            break()
          endif()
        endforeach()
        if(cost)
          string(APPEND script " COST ${cost}")
        endif()
        string(APPEND script ")\n")
      endforeach()
    else()
      # No skip expression here: a skipped case would hide a failing one beside it.
      set(name "${suite}.*")
      zorv_claim_entry_name(script "${name}" "${arg_EXE}")
      string(APPEND script
        "add_test([==[${name}]==] [==[${arg_EXE}]==] [==[--gtest_filter=${name}${left_out}]==]"
        " --gtest_also_run_disabled_tests)\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY"
        " [==[${arg_WORKDIR}]==] TIMEOUT ${arg_TIMEOUT})\n")
    endif()
  endforeach()
  file(WRITE "${arg_OUT}" "${script}")
endfunction()
