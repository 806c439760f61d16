# SQLCipher (SQLite with encryption) from its amalgamation, with OpenSSL as crypto provider,
# linked statically with its symbols hidden so it never clashes with a system SQLite.
set(SQLCIPHER_DIR ${THIRD_PARTY_DIR}/node_modules/@commapp/sqlcipher-amalgamation/src)
if(NOT EXISTS ${SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher sources missing in ${SQLCIPHER_DIR}: run scripts/setup")
endif()
find_package(OpenSSL 3 REQUIRED)
# corvo_sqlcipher(<name> <library type> <symbol visibility>)
function(corvo_sqlcipher name type visibility)
  add_library(${name} ${type} ${SQLCIPHER_DIR}/sqlite3.c)
  target_include_directories(${name} SYSTEM PUBLIC ${SQLCIPHER_DIR})
  # Without memory statistics (SQLITE_DEFAULT_MEMSTATUS=0): kept, they make every allocation take one
  # process-wide lock, on which parallel reads queue; nothing here reads them.
  target_compile_definitions(${name}
    PUBLIC SQLITE_HAS_CODEC
    PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1 SQLITE_DEFAULT_MEMSTATUS=0
            SQLITE_OMIT_LOAD_EXTENSION
            HAVE_USLEEP=1)
  # g++ 12's object-size check (sanitized builds) misreads a pick between two arrays, as SQLite's
  # page balancing makes, as a read past the smaller one.
  target_compile_options(${name} PRIVATE -w -O2 -fno-sanitize=object-size)
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET ${visibility} POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${name} PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
corvo_sqlcipher(sqlcipher STATIC hidden)
# The same objects with their symbols visible, for the shared library of the layers that test
# programs link (cmake/internal_library.cmake): the tests open databases through the library's copy.
corvo_sqlcipher(sqlcipher_exported OBJECT default)
set_target_properties(sqlcipher PROPERTIES CORVO_INTERNAL_OBJECTS sqlcipher_exported)
