# Compile time. Each source file parses the same heavy headers (Asio's
# coroutines, fmt, protobuf, the caches' and the facade's headers) and
# instantiates and optimises the same templates again, which is most of its
# compile time.
#
# Unity builds: a target's sources compile in batches, one translation unit per
# batch, which takes a third (release) to two fifths (sanitizer trees) off the
# CPU time of a tree's compiles, measured on every tree scripts/test.sh builds
# (TAMSEL_CPU_LOG). Sources that define the same file-level name (each source's
# own `LOG_TARGET`, a helper in an anonymous namespace, a local `using Result =
# ...` beside a `using kelvane_common::Result;`) never share a batch:
# tamsel_unity_build reads the names each source defines at column 0 (constants,
# free functions, types, aliases, using-declarations) and its macros, and keeps
# sources that share one apart. Not seen: a name defined indented, and a name of
# a source's anonymous namespace that a header included after it also declares.
# If either breaks a batch, rename the source's own name. Editing a source
# re-runs CMake, which batches it again.
#
# The batch files include their sources by their path from the repository
# root, not by an absolute path (as CMake's own unity builds do), so that
# ccache hits across checkouts in other folders (see scripts/env.sh).
set(TAMSEL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch of a library (0: no unity builds)")
set(TAMSEL_UNITY_TEST_BATCH_SIZE 8 CACHE STRING "Test files per unity batch of a test binary (0: none)")

# tamsel_source_names(SRC OUT): the names SRC defines at column 0 and its
# macros; a name it takes from elsewhere (a using-declaration, a namespace
# alias) as `name@what`.
function(tamsel_source_names src out)
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  set(constant "^((static|inline) +)*(constexpr|const) [^=;(]*[^A-Za-z0-9_:](${id}) *[={[]")
  set(function "^(\\[\\[[a-z_]+\\]\\] +)?((static|inline) +)*${id}[A-Za-z0-9_:<>, *&]*[ *&](${id})\\(")
  set(type "^(struct|class|enum class|enum|union) (${id})")
  set(alias "^using (${id}) *=")
  set(using "^using [A-Za-z0-9_:]*::(${id})")
  set(namespace_alias "^namespace (${id}) *= *[A-Za-z0-9_:]*")
  set(macro "^ *# *define +(${id})")
  file(STRINGS ${src} lines REGEX "^([A-Za-z_[]| *# *define)")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "${constant}")
      list(APPEND names ${CMAKE_MATCH_4})
    elseif(line MATCHES "${function}")
      list(APPEND names ${CMAKE_MATCH_4})
    elseif(line MATCHES "${type}")
      list(APPEND names ${CMAKE_MATCH_2})
    elseif(line MATCHES "${alias}")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "${using}")
      # The same name for the same thing may be declared again.
      list(APPEND names "${CMAKE_MATCH_1}@${CMAKE_MATCH_0}")
    elseif(line MATCHES "${namespace_alias}")
      list(APPEND names "${CMAKE_MATCH_1}@${CMAKE_MATCH_0}")
    elseif(line MATCHES "${macro}")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# tamsel_unity_build(TARGET [BATCH_SIZE]): the target's C++ sources so far, in
# batches. Sources added afterwards (generated code) compile on their own.
# There are as many batches as the batch size needs, or as the name most
# sources define needs if that is more; each source goes to the batch of the
# source before it, or if that one is full or defines one of its names, to
# the next batch that takes it.
function(tamsel_unity_build target)
  set(size ${TAMSEL_UNITY_BATCH_SIZE})
  if(ARGC GREATER 1)
    set(size ${ARGV1})
  endif()
  if(NOT size GREATER 0)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(count 0)
  set(all_names)
  foreach(src IN LISTS sources)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${source_dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(NOT src MATCHES "\\.cc$" OR rel MATCHES "^\\.\\./")
      continue()
    endif()
    set(source_${count} ${rel})
    tamsel_source_names(${src} names_${count})
    list(APPEND all_names ${names_${count}})
    set_source_files_properties(${src} PROPERTIES HEADER_FILE_ONLY ON)
    # A name added to a source may move it to another batch.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    return()
  endif()

  # Batches: enough for the size, and for the most often defined name.
  math(EXPR batches "(${count} + ${size} - 1) / ${size}")
  list(FILTER all_names EXCLUDE REGEX "@")
  set(distinct ${all_names})
  list(REMOVE_DUPLICATES distinct)
  foreach(name IN LISTS distinct)
    set(copies ${all_names})
    list(FILTER copies INCLUDE REGEX "^${name}$")
    list(LENGTH copies copies)
    if(copies GREATER batches)
      set(batches ${copies})
    endif()
  endforeach()
  set(current 0)
  math(EXPR last "${count} - 1")
  foreach(s RANGE ${last})
    set(chosen -1)
    set(tried 0)
    set(i ${current})
    while(chosen EQUAL -1 AND tried LESS batches)
      list(LENGTH batch_${i}_sources in_batch)
      if(in_batch LESS size)
        set(chosen ${i})
        foreach(name IN LISTS names_${s})
          # Taken by another source of the batch, unless as the same thing.
          string(REGEX REPLACE "@.*" "" bare "${name}")
          set(others ${batch_${i}_names})
          list(FILTER others INCLUDE REGEX "^${bare}(@.*)?$")
          if(name MATCHES "@")
            list(REMOVE_ITEM others "${name}")
          endif()
          if(others)
            set(chosen -1)
            break()
          endif()
        endforeach()
      endif()
      math(EXPR i "(${i} + 1) % ${batches}")
      math(EXPR tried "${tried} + 1")
    endwhile()
    if(chosen EQUAL -1)
      set(chosen ${batches})
      math(EXPR batches "${batches} + 1")
    endif()
    set(current ${chosen})
    list(APPEND batch_${chosen}_sources ${source_${s}})
    list(APPEND batch_${chosen}_names ${names_${s}})
  endforeach()

  set(i 0)
  while(i LESS batches)
    set(content "// Generated: one unity batch of ${target}.\n")
    foreach(rel IN LISTS batch_${i}_sources)
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    if(batch_${i}_sources)
      set(unity_file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${i}.cc)
      file(CONFIGURE OUTPUT ${unity_file} CONTENT "${content}" @ONLY)
      target_sources(${target} PRIVATE ${unity_file})
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
endfunction()
