# The tree-sitter runtime and the grammars of source parsing, compiled from the C sources of their
# npm packages into one static library with its symbols hidden.
set(TREE_SITTER_DIR ${THIRD_PARTY_DIR}/node_modules/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${TREE_SITTER_DIR}/src/lib.c)
  message(FATAL_ERROR "tree-sitter sources missing in ${TREE_SITTER_DIR}: run scripts/setup")
endif()

set(CORVO_TREE_SITTER_SOURCES ${TREE_SITTER_DIR}/src/lib.c)
# A grammar folder holds parser.c and, for most grammars, scanner.c.
function(corvo_tree_sitter_grammar folder)
  set(dir ${THIRD_PARTY_DIR}/node_modules/${folder}/src)
  if(NOT EXISTS ${dir}/parser.c)
    message(FATAL_ERROR "grammar sources missing in ${dir}: run scripts/setup")
  endif()
  set(found ${dir}/parser.c)
  if(EXISTS ${dir}/scanner.c)
    list(APPEND found ${dir}/scanner.c)
  endif()
  # Shared scanner headers outside src/ include "tree_sitter/parser.h" from the grammar's src/.
  set_source_files_properties(${found} DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES INCLUDE_DIRECTORIES ${dir})
  set(CORVO_TREE_SITTER_SOURCES ${CORVO_TREE_SITTER_SOURCES} ${found} PARENT_SCOPE)
endfunction()

foreach(grammar tree-sitter-python tree-sitter-javascript tree-sitter-typescript/typescript
                tree-sitter-typescript/tsx tree-sitter-go tree-sitter-ruby tree-sitter-c-sharp
                tree-sitter-cpp tree-sitter-java tree-sitter-c tree-sitter-rust
                tree-sitter-bash tree-sitter-powershell)
  corvo_tree_sitter_grammar(${grammar})
endforeach()

add_library(corvo_tree_sitter STATIC ${CORVO_TREE_SITTER_SOURCES})
target_include_directories(corvo_tree_sitter SYSTEM PUBLIC ${TREE_SITTER_DIR}/include)
target_include_directories(corvo_tree_sitter PRIVATE ${TREE_SITTER_DIR}/src)
target_compile_definitions(corvo_tree_sitter PRIVATE _DEFAULT_SOURCE)
target_compile_options(corvo_tree_sitter PRIVATE -w -O2)
set_target_properties(corvo_tree_sitter PROPERTIES C_STANDARD 11 C_VISIBILITY_PRESET hidden
                                                   POSITION_INDEPENDENT_CODE ON)
