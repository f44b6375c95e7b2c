// Type-level checks that tie a runtime list of names to the keys of a type, so that the list and
// the type cannot drift apart without failing the type check.

// True exactly when A and B are the same type (not merely assignable one way).
export type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;

// Compiles only for `true`: `Assert<Equal<X, Y>>` fails the type check when X and Y differ.
export type Assert<T extends true> = T;

// True when the names in the list are exactly the keys of T: none missing, none extra.
export type ExactKeys<T, List extends readonly PropertyKey[]> = Equal<List[number], keyof T>;
