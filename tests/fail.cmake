# A test that stands for others that could not be registered: it fails
# with the reason.
message(FATAL_ERROR "${reason}")
