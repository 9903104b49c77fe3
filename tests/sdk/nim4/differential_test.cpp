int unused_differential = 0;
