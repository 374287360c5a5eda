$G help select
