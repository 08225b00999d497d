function(av_warnings target)
  # mismatched-new-delete: g++ 12 misreads Asio's coroutine frame allocator.
  # missing-field-initializers: designated and partial aggregate initialisers are the house style.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Werror=return-type
                                           -Wno-mismatched-new-delete -Wno-missing-field-initializers)
endfunction()
