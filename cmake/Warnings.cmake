# Warnings that the developers' build (QUORVANE_WERROR) lets pass in single files, each named
# with the warning that still stands there, until the file is mended; nothing else is exempt.
# Included after every layer is declared.
# None stands today.
