"""Reading an input: its options, its format and reader, its table of columns, and the plan that ties them."""
