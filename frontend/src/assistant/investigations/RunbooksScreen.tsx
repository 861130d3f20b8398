// "/dashboard/runbooks": the runbooks' page, a heading for now.
export function RunbooksScreen() {
  return (
    <div className="h-full overflow-auto p-6">
      <h1 className="text-2xl font-semibold">Runbooks</h1>
    </div>
  );
}
