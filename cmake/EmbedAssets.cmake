add_library(av_assets INTERFACE)
